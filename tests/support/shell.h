// Running a shell command from a test and taking its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace veltra::testsupport {

inline std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  ::pclose(pipe);
  return output;
}

inline bool haveTool(const std::string& name) {
  return !runCommand("command -v " + name + " 2>/dev/null").empty();
}

}  // namespace veltra::testsupport
