// The camera registry, the request handler, stream publication and StartRtsp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "rtsp/server_fixture.h"
#include "server/rtsp_service.h"
#include "server/stream_publication.h"

namespace veltra::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A colon is added only when the host does not already start with one, so a full host and port
// also gets one in front, and an empty host gets the default port.
TEST(ListenAddress, PutsAColonInFrontAndDefaultsTo554) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ":554"}, {"25678", ":25678"}, {":25678", ":25678"}, {"127.0.0.1:25678", ":127.0.0.1:25678"}};
  for (const auto& [host, expected] : cases) {
    Config config;
    config.Host = host;
    EXPECT_EQ(listenAddress(config), expected) << host;
  }
}

// Plus becomes a space and percent escapes decode in either letter case; any truncated or non-hex
// escape makes the whole result empty rather than partly decoded.
TEST(DecodePathComponent, DecodesLikeAQueryComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {"a+b", "a b"},       {"a%2Bb", "a+b"}, {"a%2bb", "a+b"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},               {"", ""},         {"a%", ""},
      {"a%4", ""},        {"a%zz", ""},          {"100%", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(decodePathComponent(path), expected) << path;
}

// Each test gets its own server on port 0, so the system picks a free port; the handler is
// declared before the server, so the server is destroyed while its handler still exists.
class RtspServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtsp::ServerSettings settings;
    settings.listenAddress = ":0";
    settings.handler = &handler;
    server = std::make_unique<rtsp::Server>(settings);
    ASSERT_TRUE(server->start().ok());
  }
  // The registry is shared by all tests, so only the ids this test filed are erased, under the
  // registry lock, to keep records from leaking into the next test.
  void TearDown() override {
    server->close();
    std::unique_lock lock(forwardMu);
    for (const std::string& id : filed) forwardDevices.erase(id);
  }

  // Registers a record under its device id, replacing any earlier one, pointing at this test's
  // server; the id is kept for TearDown.
  std::shared_ptr<forwardDevice> file(const std::string& name, const std::string& deviceId) {
    auto fd = std::make_shared<forwardDevice>();
    fd->video.Name = name;
    fd->video.DeviceId = deviceId;
    fd->rtspAddr = ":" + std::to_string(server->port());
    fd->vps = testVps;
    fd->sps = testSps;
    fd->pps = testPps;
    std::unique_lock lock(forwardMu);
    forwardDevices[deviceId] = fd;
    filed.push_back(deviceId);
    return fd;
  }

  // createH265Stream as the relay calls it: with the record's lock held.
  bool publish(forwardDevice& fd) {
    std::lock_guard lock(fd.mu);
    return createH265Stream(*server, fd, fd.video, fd.rtspAddr);
  }

  int describe(const std::string& path, std::string* body = nullptr) {
    TestPlayer player(server->port());
    const RtspReply reply = player.request("DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(server->port()) + path);
    if (body) *body = reply.body;
    return reply.status;
  }

  rtspHandler handler;
  std::unique_ptr<rtsp::Server> server;
  std::vector<std::string> filed;
};

// A filed record alone is not enough: DESCRIBE and SETUP succeed only after its stream is
// published, and a trailing slash on the path still finds the camera.
TEST_F(RtspServiceTest, CameraAnswers404UntilItsStreamExists) {
  auto fd = file("Front door", "abc");
  EXPECT_EQ(describe("/abc"), 404);
  EXPECT_EQ(describe("/nobody"), 404);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(publish(*fd));
  ::testing::internal::GetCapturedStdout();

  std::string body;
  EXPECT_EQ(describe("/abc", &body), 200);
  EXPECT_THAT(body, HasSubstr("a=fmtp:96 sprop-pps=RAHBcrQ=; sprop-sps=QgEBAWAAAAMAsA==; sprop-vps=QAEMAf//AWAAAAMA\r\n"));
  EXPECT_EQ(describe("/abc/"), 200);

  TestPlayer player(server->port());
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(server->port());
  EXPECT_EQ(player.request("SETUP", base + "/abc/trackID=0", {{"Transport", "RTP/AVP/TCP"}}).status, 200);
  EXPECT_EQ(player.request("SETUP", base + "/nobody/trackID=0", {{"Transport", "RTP/AVP/TCP"}}).status, 404);
}

// Traced through both decodings: /a+b and /a%2Bb reach the handler as a+b, which becomes a b, the
// default parameter set; /a%252Bb reaches it as a%2Bb and becomes a+b, the camera with the changed
// set.
TEST_F(RtspServiceTest, PathIsDecodedByTheServerAndAgainByTheHandler) {
  auto spaced = file("Spaced", "a b");
  auto plus = file("Plus", "a+b");
  plus->pps = {0x44, 0x01, 0xAA};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(publish(*spaced));
  ASSERT_TRUE(publish(*plus));
  ::testing::internal::GetCapturedStdout();

  std::string body;
  EXPECT_EQ(describe("/a+b", &body), 200);
  EXPECT_THAT(body, HasSubstr("sprop-pps=RAHBcrQ="));
  EXPECT_EQ(describe("/a%2Bb", &body), 200);
  EXPECT_THAT(body, HasSubstr("sprop-pps=RAHBcrQ="));
  EXPECT_EQ(describe("/a%252Bb", &body), 200);
  EXPECT_THAT(body, HasSubstr("sprop-pps=RAGq"));
  // A "%" without two hex digits after the server's decoding: no camera.
  EXPECT_EQ(describe("/a%25zz"), 404);
}

// Percent signs in the name show it is logged as given, not used as a format; publishing the same
// record again logs nothing, keeps the stream and only refreshes the parameter sets in the SDP.
TEST_F(RtspServiceTest, CreateH265StreamLogsOnceAndUpdatesParameterSets) {
  auto fd = file("Cam %d 100%", "pub1");
  // Only the printed address follows rtspAddr; DESCRIBE below still reaches the stream through
  // this test's server port.
  fd->rtspAddr = ":25678";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(publish(*fd));
  const std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(first, EndsWith(": Cam %d 100% H265 RTSP address: rtsp://localhost:25678/pub1\n"));
  ASSERT_TRUE(fd->stream && fd->media && fd->h265Format);
  EXPECT_EQ(fd->media->formats.at(0), fd->h265Format);
  const auto stream = fd->stream;

  fd->pps = {0x44, 0x01, 0xAA};
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(publish(*fd));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), IsEmpty());
  EXPECT_EQ(fd->stream, stream);
  std::string body;
  EXPECT_EQ(describe("/pub1", &body), 200);
  EXPECT_THAT(body, HasSubstr("sprop-pps=RAGq; sprop-sps="));
}

// With the server closed, publishing fails, logs the server's reason after the camera name, and
// leaves all three stream fields empty.
TEST_F(RtspServiceTest, CreateH265StreamFailsWhileTheServerIsDown) {
  auto fd = file("Cam 50%", "down1");
  server->close();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(publish(*fd));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              EndsWith(": Cam 50% create H265 stream failed: RTSP server is not running\n"));
  EXPECT_FALSE(fd->stream || fd->media || fd->h265Format);
}

// The fixture's server already holds the port, so StartRtsp's bind fails; the test expects it to
// log the error and return without starting any relay task.
TEST_F(RtspServiceTest, StartRtspReturnsWhenThePortIsTaken) {
  Config config;
  config.Host = std::to_string(server->port());
  Video video;
  video.Name = "Taken";
  video.DeviceId = "taken1";
  // Filed so TearDown erases taken1 from the registry whether or not StartRtsp registered it.
  filed.push_back("taken1");
  int relayTasks = 0;
  ::testing::internal::CaptureStdout();
  StartRtsp(config, {video}, [&](rtsp::Server&, const Config&, const Video&, std::shared_ptr<forwardDevice>) {
    ++relayTasks;
  });
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(output, HasSubstr(": start RTSP server failed: listen tcp :" + config.Host + ": bind: "));
  EXPECT_THAT(output, HasSubstr("already in use\n"));
  EXPECT_EQ(relayTasks, 0);
}

// --- StartRtsp while serving, watched from outside --------------------------

std::uint16_t freePort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back before the
  // socket is closed so the child can bind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A log not yet created yields an empty string, so the polling below can read before the child has
// opened it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The probe runs in a forked child with stdout in a temporary log and three cameras, the third
// repeating cam1; the parent watches the log, then speaks RTSP to the child and kills it.
TEST(StartRtsp, ServesTheCamerasAndStartsOneRelayTaskPerRecord) {
  const std::uint16_t port = freePort();
  const std::string logPath = ::testing::TempDir() + "rtsp_service_probe_" + std::to_string(::getpid()) + ".log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    const std::string host = std::to_string(port);  // no colon: one is put in front
    ::execl(RTSP_SERVICE_PROBE, RTSP_SERVICE_PROBE, host.c_str(), "Front", "cam1", "Back", "cam2",
            "Front %s again", "cam1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string listening = "RTSP server listening on :" + std::to_string(port) + "\n";
  // The relay lines follow the listening line; all three are waited for.
  const auto complete = [&](const std::string& text) {
    return text.find(listening) != std::string::npos && text.find("relay started cam1") != std::string::npos &&
           text.find("relay started cam2") != std::string::npos;
  };
  std::string log = readFile(logPath);
  // Polls every 50 ms for at most 600 rounds, about 30 seconds, until the listening line and both
  // relay lines are there.
  for (int i = 0; i < 600 && !complete(log); ++i) {
    std::this_thread::sleep_for(50ms);
    log = readFile(logPath);
  }

  EXPECT_THAT(log, HasSubstr(": Front %s again skipped: duplicate device id cam1\n"));
  EXPECT_THAT(log, HasSubstr(": " + listening));
  EXPECT_THAT(log, HasSubstr(": relay started cam1 with its record\n"));
  EXPECT_THAT(log, HasSubstr(": relay started cam2 with its record\n"));
  // Equal first and last positions mean cam1's relay started once, though two cameras named it.
  EXPECT_EQ(log.find("relay started cam1"), log.rfind("relay started cam1")) << log;

  // Only talks to the server if it ever listened; DESCRIBE gives 404 because the probe's relay
  // callback prints but publishes no stream.
  if (log.find(listening) != std::string::npos) {
    TestPlayer player(port);
    EXPECT_EQ(player.request("OPTIONS", "*").status, 200);
    EXPECT_EQ(player.request("DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(port) + "/cam1").status, 404);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::unlink(logPath.c_str());
}

}  // namespace
}  // namespace veltra::testing
