// A program started with arguments, a working directory and extra
// environment variables; its standard output and error (one pipe) are
// collected line by line as they arrive, and its exit status is kept.
// Killed when the object goes away.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltra::e2e {

class ChildProcess {
 public:
  using Lines = std::vector<std::string>;

  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& dir,
               const std::map<std::string, std::string>& environment = {}) {
    // Everything the child needs is made before fork: between fork and exec
    // a child of a threaded process may not allocate.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
      const std::string text = *variable;
      if (!environment.contains(text.substr(0, text.find('=')))) variables.push_back(text);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    const std::vector<char*> args = pointersTo(argv);
    const std::vector<char*> env = pointersTo(variables);
    const std::string workDir = dir.string();

    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { collect(fd); });
  }
  ~ChildProcess() {
    if (running()) ::kill(pid_, SIGKILL);
    (void)waitExit(std::chrono::seconds(10));
    abandoned_ = true;  // a grandchild may still hold the pipe open
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  Lines lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string transcript() const {
    std::string text;
    for (const std::string& line : lines()) text += line + "\n";
    return text;
  }

  // Waits until a line satisfies `wanted`, or the output ends; false after `patience`.
  bool waitForLine(const std::function<bool(const std::string&)>& wanted,
                   std::chrono::seconds patience = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, patience, [&] { return outputEnded_ || std::any_of(lines_.begin(), lines_.end(), wanted); });
    return std::any_of(lines_.begin(), lines_.end(), wanted);
  }
  // Waits until the lines so far satisfy `wanted`, or the output ends; false
  // after `patience`. For what another process reports through its own pipe,
  // which may still be on its way when this process's program has ended.
  bool waitForLines(const std::function<bool(const Lines&)>& wanted,
                    std::chrono::seconds patience = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, patience, [&] { return outputEnded_ || wanted(lines_); });
    return wanted(lines_);
  }
  bool waitForText(const std::string& text, std::chrono::seconds patience = std::chrono::seconds(60)) const {
    return waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, patience);
  }

  // The exit status once the process has ended by itself (-1 when a signal
  // ended it); nullopt while it still runs after `patience`. Once it has
  // ended, everything it wrote has been collected too (see awaitOutputEnd).
  std::optional<int> waitExit(std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (running()) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (ended < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    awaitOutputEnd();
    return status_;
  }

  // SIGTERM, then SIGKILL when it has not ended after a while.
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!waitExit(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      (void)waitExit(std::chrono::seconds(10));
    }
  }

 private:
  static std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  bool running() const { return pid_ > 0 && !status_; }

  // The exit is reported before the reader has drained the pipe, so lines
  // written just before it may still be on their way. End of file comes once
  // every writer has gone; a grandchild that keeps the pipe open must not
  // hang the caller, hence the bound.
  void awaitOutputEnd() const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kOutputEndPatience, [&] { return outputEnded_; });
  }

  // Waits for data in short slices so the destructor can give up on a pipe
  // that a grandchild keeps open.
  bool readable(int fd) const {
    pollfd watched{fd, POLLIN, 0};
    while (!abandoned_) {
      if (::poll(&watched, 1, 100) != 0) return true;  // data, end of file or an error: read() tells
    }
    return false;
  }

  void collect(int fd) {
    std::string pending;
    char chunk[4096];
    ssize_t n;
    while (readable(fd) && (n = ::read(fd, chunk, sizeof chunk)) > 0) {
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        arrived_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    outputEnded_ = true;
    arrived_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  Lines lines_;
  bool outputEnded_ = false;
  std::atomic<bool> abandoned_ = false;
  static constexpr std::chrono::seconds kOutputEndPatience{10};
};

}  // namespace veltra::e2e
