// A program the soak run starts: its standard output and error go to a
// file, which the run reads for the program's lines. Stopped (SIGTERM, then
// SIGKILL) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace veltra::soak {

class Child {
 public:
  static Result<std::unique_ptr<Child>> start(
      const std::vector<std::string>& argv, const std::filesystem::path& dir,
      const std::filesystem::path& output,
      const std::map<std::string, std::string>& environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& output() const { return output_; }
  bool running();
  // The exit status once it has ended by itself (-1 after a signal); an
  // error when it still runs after `patience`.
  Result<int> waitExit(std::chrono::seconds patience);
  // SIGTERM, then SIGKILL when it has not ended after a while.
  void stop();

  // Waits until the output holds a line that satisfies `wanted`, which gets
  // each line; the first such line, or an error when the program ends or
  // `patience` runs out.
  Result<std::string> waitForLine(const std::function<bool(const std::string&)>& wanted,
                                  std::chrono::seconds patience);

 private:
  Child(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  bool reap(bool block);

  pid_t pid_;
  std::filesystem::path output_;
  std::optional<int> status_;
};

// The program's full path: `name` itself when it holds a slash, else the
// first match on PATH.
Result<std::string> findProgram(const std::string& name);

// Every line of a file, each given to `visit`.
void forEachLine(const std::filesystem::path& file,
                 const std::function<void(const std::string&)>& visit);

}  // namespace veltra::soak
