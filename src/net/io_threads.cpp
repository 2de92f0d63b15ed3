/*
 * Starts `count` threads, at least one, each running its own io_context, which a work guard keeps
 * alive until join(). next() hands out the contexts round robin, and the destructor joins.
 */
#include "net/io_threads.h"

#include <algorithm>

namespace veltra::net {

IoThreads::IoThreads(unsigned count) {
  count = std::max(count, 1u);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: Asio may then leave out its locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
}

IoThreads::~IoThreads() { join(); }

boost::asio::io_context& IoThreads::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoThreads::join() {
  // Dropping the guards lets each run() return once its queued work is done; without it the joins
  // would never end.
  work_.clear();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

unsigned threadsFor(unsigned least, unsigned most) {
  return std::clamp(std::thread::hardware_concurrency(), least, most);
}

}  // namespace veltra::net
