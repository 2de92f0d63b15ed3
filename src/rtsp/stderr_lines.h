// The RTSP server's own lines on standard error ("write queue is full"),
// written by a thread of their own. Whoever reports a line never waits for
// standard error: when it stops draining (a pipe nobody reads), players and
// the relay carry on, and lines beyond a small backlog are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace veltra::rtsp::detail {

class StderrLines {
 public:
  StderrLines();
  ~StderrLines();
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;

  // Queues "<date and time> <message>"; never blocks on standard error.
  void post(std::string_view message);

  // Writes out what is queued (unless standard error stays full) and ends
  // the writing thread; later lines are dropped. Idempotent.
  void stop();

 private:
  void run();
  bool waitUntilWritable();

  static constexpr std::size_t maxBacklog = 64;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltra::rtsp::detail
