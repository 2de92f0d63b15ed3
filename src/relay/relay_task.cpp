#include "relay/relay_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <thread>
#include <vector>

#include "relay/relay_session.h"

namespace veltra {
namespace {

// The threads that run every relay task. Per message a task does little
// blocking work (parsing, reassembly, packetizing), so a few threads carry
// many cameras; each task runs on a strand of its own.
class RelayPool {
 public:
  RelayPool() : work_(boost::asio::make_work_guard(io_)) {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

RelayPool& relayPool() {
  // Never destroyed: the tasks run for the life of the process, which ends
  // without waiting for them.
  static RelayPool* pool = new RelayPool();
  return *pool;
}

}  // namespace

void startRelayTask(rtsp::Server& server, const Config& config, const Video& video,
                    std::shared_ptr<forwardDevice> fd) {
  boost::asio::co_spawn(boost::asio::make_strand(relayPool().io()),
                        runForwardStream(server, config, video, std::move(fd), RelaySettings{}),
                        boost::asio::detached);
}

}  // namespace veltra
