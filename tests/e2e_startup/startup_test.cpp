// Start-up of the real binary in a scratch working directory: which lines it
// prints, how it ends, and what it leaves in config.json and video.json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "unit/config.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;

// This is the first stdout line of every run, compared exactly.
constexpr std::string_view banner = "GO_VeltraMonitor RTSP forward";

struct RunResult {
  // A child killed at the deadline keeps -1, because it ended by signal.
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::vector<std::string> lines;  // standard output, time stamps checked and removed
  std::string stdoutText;
  std::string stderrText;
};

// Runs the binary in `dir` with umask 0 (so any narrower mode on created
// files is the program's own doing), collecting its output; kills it after a
// generous deadline.
RunResult runIn(const fs::path& dir) {
  int out[2];
  int err[2];
  // If pipe creation fails, an empty result with status -1 is returned, so the caller's checks
  // fail.
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t pid = ::fork();
  // In the child, stdout and stderr go to the pipes and stdin reads /dev/null, so the program
  // never waits for input. Exit code 126 marks a failed chdir and 127 a failed exec.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    ::umask(0);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl(VELTRA_BINARY, VELTRA_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);

  RunResult run;
  // Both pipes are drained together, so a child that fills one pipe cannot block while the other
  // is being read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.stdoutText, &run.stderrText};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The one-second poll timeout lets the loop recheck the deadline. A timeout or an interrupted
    // poll simply loops again.
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A read of 0 (end of file) or an error closes that pipe. poll ignores the -1 descriptor
      // from then on.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // A pipe still open after 60 seconds means the program is still running, so it is killed and
  // then reaped by waitpid.
  if (open > 0) ::kill(pid, SIGKILL);
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);

  // The whole line must match. For example, "YYYY-MM-DD hh:mm:ss: no videos configured" is kept as
  // "no videos configured", while an unstamped line gets a marker so that comparisons fail
  // visibly.
  const std::regex stamped(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}): (.*))");
  std::istringstream text(run.stdoutText);
  for (std::string line; std::getline(text, line);) {
    std::smatch match;
    if (std::regex_match(line, match, stamped)) {
      run.lines.push_back(match[2]);
    } else {
      run.lines.push_back("<no time stamp> " + line);
    }
  }
  return run;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("veltra-startup-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner permissions are added back first so that remove_all can descend into everything.
    // Errors are ignored so tear-down never fails the test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(Startup, FirstRunWritesTheDefaultConfigForTheOwnerOnly) {
  const RunResult run = runIn(dir_);
  EXPECT_EQ(run.status, 0) << run.stderrText;
  EXPECT_EQ(run.lines, (std::vector<std::string>{std::string(banner),
                                                 "config.json created, please review it and restart"}));
  EXPECT_EQ(read("config.json"), defaultConfig());
  // Besides equality with defaultConfig(), the file must be exactly 673 bytes long.
  EXPECT_EQ(fs::file_size(dir_ / "config.json"), 673u);
  // runIn sets umask 0, so the owner-only mode can come only from the program.
  EXPECT_EQ(fs::status(dir_ / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "video.json"));
}

// Each case: the files laid out before the run, the second line expected
// (the first is always the banner) and the exit status. Nothing is written.
TEST_F(Startup, EndsAsTheConfigurationSays) {
  const struct {
    const char* what;
    std::string config;
    // read() of a missing file gives "", so the final check in the loop also proves no video.json
    // was created.
    std::string video;  // empty: no video.json
    std::string line;
    int status;
  } cases[] = {
      {"config holding null", "null", "", "no videos configured", 0},
      {"no token, no video.json", R"({"host":":8554","mobile":"1","token":""})", "", "no videos configured", 0},
      {"keys in capitals, no token", R"({"HOST":":8554","Mobile":"1"})", "", "no videos configured", 0},
      {"video.json not JSON", "{}", "[{", "no videos configured", 0},
      {"video.json empty list", "{}", "[]", "no videos configured", 0},
      {"video.json an object", "{}", R"({"name":"cam"})", "no videos configured", 0},
      {"host as a number", R"({"host":8554})", "",
       "read config.json failed: json: cannot unmarshal number into Config.host of type string", 1},
      {"host in capitals as a number", R"({"HOST":8554,"token":"t"})", "",
       "read config.json failed: json: cannot unmarshal number into Config.host of type string", 1},
      {"top level an array", R"([{"host":":1"}])", "",
       "read config.json failed: json: cannot unmarshal array into value of type Config", 1},
      {"a password without a user name", R"({"rtspPassword":"s3cret"})", "[]",
       "read config.json failed: rtspUser and rtspPassword must be set together", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed before each case so a list from the previous case cannot leak into this one.
    fs::remove(dir_ / "video.json");
    write("config.json", c.config);
    if (!c.video.empty()) write("video.json", c.video);
    const RunResult run = runIn(dir_);
    EXPECT_EQ(run.status, c.status) << run.stderrText;
    EXPECT_EQ(run.lines, (std::vector<std::string>{std::string(banner), c.line}));
    // Whatever the outcome, config.json must stay byte-identical.
    EXPECT_EQ(read("config.json"), c.config);
    EXPECT_EQ(read("video.json"), c.video);
  }
}

TEST_F(Startup, ReportsSyntaxErrorsInConfig) {
  // The four inputs are a trailing comma, a UTF-8 byte order mark before "{}", an empty file, and
  // two top-level values.
  for (const std::string& config : {std::string("{\"host\":\":1\",}"), std::string("\xEF\xBB\xBF{}"),
                                   std::string(""), std::string("{} {}")}) {
    SCOPED_TRACE(config);
    write("config.json", config);
    const RunResult run = runIn(dir_);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], banner);
    EXPECT_TRUE(run.lines[1].starts_with("read config.json failed: ")) << run.lines[1];
    // Some reason text must follow the prefix.
    EXPECT_GT(run.lines[1].size(), std::string_view("read config.json failed: ").size());
    EXPECT_EQ(read("config.json"), config);
  }
}

TEST_F(Startup, AnUnreadableConfigIsReportedAndLeftAlone) {
  // A directory named config.json cannot be read as a file. Both the directory and its contents
  // must survive the run.
  fs::create_directory(dir_ / "config.json");
  write("config.json/keep", "mine");
  const RunResult run = runIn(dir_);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(run.lines[1].starts_with("read config.json failed: ")) << run.lines[1];
  EXPECT_NE(run.lines[1].find("directory"), std::string::npos) << run.lines[1];
  EXPECT_TRUE(fs::is_directory(dir_ / "config.json"));
  EXPECT_EQ(read("config.json/keep"), "mine");
}

// A dangling symbolic link is not a config.json to read, and the default is
// never written through it.
TEST_F(Startup, TheDefaultNeverReplacesOrFollowsAnExistingName) {
  // The link points at a name that does not exist. The program must neither read through it nor
  // create the file it names.
  fs::create_symlink(dir_ / "elsewhere.json", dir_ / "config.json");
  const RunResult run = runIn(dir_);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(run.lines[1].starts_with("create config.json failed: ")) << run.lines[1];
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.json"));
}

}  // namespace
}  // namespace veltra
