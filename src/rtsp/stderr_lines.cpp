#include "rtsp/stderr_lines.h"

#include <poll.h>
#include <cerrno>
#include <unistd.h>

#include "rtsp/protocol.h"

namespace veltra::rtsp::detail {
namespace {

// How often a writer blocked by a full standard error looks at whether the
// server is closing.
constexpr int stopCheckMillis = 200;

}  // namespace

StderrLines::StderrLines() : thread_([this] { run(); }) {}

StderrLines::~StderrLines() { stop(); }

void StderrLines::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StderrLines::post(std::string_view message) {
  std::string line = stderrTimePrefix();
  line += message;
  line += '\n';
  {
    std::lock_guard lock(mu_);
    if (stopping_ || lines_.size() >= maxBacklog) return;
    lines_.push_back(std::move(line));
  }
  changed_.notify_one();
}

void StderrLines::run() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
      if (lines_.empty()) return;  // stopping, and everything written
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    if (!waitUntilWritable()) return;  // closing while standard error stays full
    // One write per line. A failing standard error has nowhere to report to.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

// False when the server closes while standard error still takes nothing.
bool StderrLines::waitUntilWritable() {
  pollfd target{STDERR_FILENO, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&target, 1, stopCheckMillis);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // write() reports any error
    std::lock_guard lock(mu_);
    if (stopping_) return false;
  }
}

}  // namespace veltra::rtsp::detail
