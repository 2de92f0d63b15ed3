/*
 * Starts a program with fork and execve, its standard output and error sent to a file and its
 * input to /dev/null, and follows it through that file and waitpid. start builds every argument
 * and variable before forking. reap keeps the exit status once collected, and running, stop,
 * waitExit and waitForLine all read it through reap. The destructor calls stop, so dropping a
 * Child ends its program.
 */
#include "soak/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace veltra::soak {
namespace {

// The pointers point into texts, which must stay unchanged until execve; the trailing null ends
// the array as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A caller's variable whose name, the text before '=', is in extra is left out, so extra's value
// replaces it instead of doubling it.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable; ++variable) {
    const std::string text = *variable;
    if (!extra.contains(text.substr(0, text.find('=')))) variables.push_back(text);
  }
  for (const auto& [name, value] : extra) variables.push_back(name + "=" + value);
  return variables;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::start(const std::vector<std::string>& argv,
                                            const std::filesystem::path& dir,
                                            const std::filesystem::path& output,
                                            const std::map<std::string, std::string>& environment) {
  // Everything the child needs is made before fork: between fork and exec a
  // child may not allocate.
  std::vector<std::string> args = argv;
  std::vector<std::string> variables = environmentWith(environment);
  const std::vector<char*> argPointers = pointersTo(args);
  const std::vector<char*> envPointers = pointersTo(variables);
  // O_CLOEXEC keeps these descriptors out of the program; the dup2 copies lack that flag, so only
  // standard input, output and error stay open across exec.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Error(output.string() + ": " + std::strerror(errno));
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before fork: if the parent has already ended before prctl takes effect, getppid differs
  // and the child exits with 125.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    ::close(devNull);
    return Error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Ends with the soak run however that ends, so nothing is left serving.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(125);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // 126 and 127 tell a failed chdir and a failed execve apart in the exit status.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argPointers[0], argPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(devNull);
  return std::unique_ptr<Child>(new Child(pid, output));
}

Child::~Child() { stop(); }

bool Child::reap(bool block) {
  // waitpid succeeds only once per child, so the status is kept and later calls answer from it.
  if (status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

bool Child::running() { return !reap(false); }

void Child::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // Up to 100 checks 100 ms apart, about 10 s, before SIGKILL.
  for (int i = 0; i < 100 && running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (running()) ::kill(pid_, SIGKILL);
  // The blocking reap collects the status so the ended child is not left as a zombie.
  reap(true);
}

Result<int> Child::waitExit(std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Error(output_.filename().string() + ": still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // WIFEXITED is false for a child ended by a signal, which gives -1.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

Result<std::string> Child::waitForLine(const std::function<bool(const std::string&)>& wanted,
                                       std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Whether it ran is asked first, so the last look at the file comes
    // after everything the program wrote.
    const bool alive = running();
    std::optional<std::string> found;
    // The whole file is read again each round, so a matching line is found wherever it lies.
    forEachLine(output_, [&](const std::string& line) {
      if (!found && wanted(line)) found = line;
    });
    if (found) return *found;
    if (!alive) return Error(output_.filename().string() + ": the program ended");
    if (std::chrono::steady_clock::now() >= deadline)
      return Error(output_.filename().string() + ": timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // Without PATH, /usr/bin and /bin are searched.
  std::string_view directories = path ? path : "/usr/bin:/bin";
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(directories.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The last entry has no colon after it, so npos ends the search after it.
    directories =
        colon == std::string_view::npos ? std::string_view() : directories.substr(colon + 1);
  }
  return Error(name + " not found on PATH");
}

void forEachLine(const std::filesystem::path& file,
                 const std::function<void(const std::string&)>& visit) {
  std::ifstream in(file);
  // A file that cannot be opened visits no line.
  for (std::string line; std::getline(in, line);) visit(line);
}

}  // namespace veltra::soak
