// The real binary with a hand-written video.json: how the listen address is
// derived from "host", and what happens when the port cannot be had.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using e2e::ChildProcess;
using namespace std::chrono_literals;

// A listening IPv4 socket on a free port, held for the test's length.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot hold a port";
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

int freePort() { return HeldPort().port(); }

// Sends one request on a new connection to 127.0.0.1:`port` and returns the
// answer's head.
std::string rtspExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veltra-serving-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // The live host refuses at once, so the camera keeps reconnecting and
    // never gets a stream.
    std::ofstream(dir_ / "video.json") << R"([{"name":"Porch","wsHost":"127.0.0.1:1","deviceId":"porch-1",)"
                                          R"("channelNo":"0","shareId":"","token":"t","relayServer":"r:1"}])";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ChildProcess> start(const std::string& host) {
    std::ofstream(dir_ / "config.json") << R"({"host":")" << host << R"(","mobile":"","token":""})";
    return std::make_unique<ChildProcess>(std::vector<std::string>{VELTRA_BINARY}, dir_);
  }

  fs::path dir_;
};

TEST_F(Serving, PortWithoutColonIsServedOnEveryAddress) {
  const int port = freePort();
  auto program = start(std::to_string(port));
  ASSERT_TRUE(program->waitForLine([&](const std::string& line) {
    return line.ends_with(": RTSP server listening on :" + std::to_string(port));
  }, 30s)) << program->transcript();

  const std::string options = rtspExchange(port, "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
  EXPECT_EQ(options.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << options;
  EXPECT_NE(options.find("CSeq: 7\r\n"), std::string::npos) << options;
  EXPECT_NE(options.find("Public: DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n"), std::string::npos);

  // The camera is listed, but its stream does not exist yet.
  const std::string describe = rtspExchange(
      port, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/porch-1 RTSP/1.0\r\nCSeq: 8\r\n\r\n");
  EXPECT_EQ(describe.rfind("RTSP/1.0 404 Not Found\r\n", 0), 0u) << describe;

  // The relay task runs and retries, logging each failed attempt.
  EXPECT_TRUE(program->waitForText("Porch connection closed, reconnecting soon", 30s)) << program->transcript();
  program->stop();
}

TEST_F(Serving, PortInUseEndsTheRunWithStatusZeroAndNoRelay) {
  const HeldPort held;
  auto program = start(":" + std::to_string(held.port()));
  ASSERT_EQ(program->waitExit(30s), 0) << program->transcript();
  const std::string transcript = program->transcript();
  EXPECT_NE(transcript.find(": start RTSP server failed: listen tcp :" + std::to_string(held.port()) +
                            ": bind: Address already in use\n"),
            std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("Porch"), std::string::npos) << "no relay task may start";
  EXPECT_EQ(transcript.find("RTSP server listening"), std::string::npos);
}

TEST_F(Serving, HostWithAnAddressPartIsRejectedByTheListener) {
  const int port = freePort();
  auto program = start("127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(program->waitExit(30s), 0) << program->transcript();
  EXPECT_NE(program->transcript().find(": start RTSP server failed: listen tcp: address :127.0.0.1:" +
                                       std::to_string(port) + ": invalid port\n"),
            std::string::npos)
      << program->transcript();
}

// The soft and hard "Max open files" limits of process `pid`.
std::pair<std::string, std::string> openFilesLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(Serving, RaisesItsDescriptorLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 64) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  // The program inherits a soft limit well below the hard one.
  rlimit lowered = own;
  lowered.rlim_cur = own.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const int port = freePort();
  auto program = start(std::to_string(port));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(program->waitForText(": RTSP server listening on :", 30s)) << program->transcript();

  const auto [soft, hard] = openFilesLimits(program->pid());
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
  EXPECT_EQ(soft, hard);
  program->stop();
}

TEST_F(Serving, EmptyHostMeansPort554) {
  auto program = start("");
  // As root the port is free to take; otherwise binding it is refused. Either
  // way the address is :554.
  ASSERT_TRUE(program->waitForLine([](const std::string& line) {
    return line.ends_with(": RTSP server listening on :554") ||
           line.find(": start RTSP server failed: listen tcp :554: ") != std::string::npos;
  }, 30s)) << program->transcript();
  program->stop();
}

}  // namespace
}  // namespace veltra
