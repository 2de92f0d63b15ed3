/*
 * Takes one reading of a process's resources from Linux /proc: resident memory and thread count
 * are parsed from its status file, and open descriptors are counted as the entries of its fd
 * directory. A missing field or an unreadable directory becomes an error, and the caller fills in
 * the sample's time.
 */
#include "soak/proc_probe.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace veltra::soak {
namespace {

// The number in a "Name:\t  value [kB]" line of /proc/<pid>/status.
std::optional<long> statusField(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the newline, the name and the colon, and strtol then skips the tab and spaces, so
  // "\nVmRSS:\t  1234 kB" gives 1234.
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

}  // namespace

Result<Sample> sampleProcess(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc / "status");
  // The leading newline lets the search match a field on the file's first line too.
  const std::string status = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  const std::optional<long> rss = statusField(status, "VmRSS");
  const std::optional<long> threads = statusField(status, "Threads");
  if (!rss || !threads)
    return Error(proc.string() + "/status: no VmRSS or Threads (has the program ended?)");

  std::error_code ec;
  long descriptors = 0;
  for (std::filesystem::directory_iterator entry(proc / "fd", ec), end; !ec && entry != end;
       entry.increment(ec)) {
    ++descriptors;
  }
  if (ec) return Error(proc.string() + "/fd: " + ec.message());
  return Sample{0, *rss, descriptors, *threads};
}

}  // namespace veltra::soak
