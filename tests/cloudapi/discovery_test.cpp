// The sign-in chain and camera discovery against the cloud services library
// mounted on a local HTTPS server: log lines, failing steps, device filters,
// and no ticket or token shown in full.
#include "cloudapi/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cloudapi/sign_in.h"
#include "cloudsim/cloud_services.h"
#include "https/test_server.h"

namespace veltra {

// Readable failure messages for camera entries.
void PrintTo(const Video& video, std::ostream* out) {
  *out << "{" << video.Name << ", " << video.WsHost << ", " << video.DeviceId << ", " << video.ChannelNo << ", "
       << video.ShareId << ", " << video.Token << ", " << video.RelayServer << "}";
}

namespace cloudapi {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using cloudsim::Camera;
using cloudsim::CloudAccount;
using cloudsim::Fault;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using testsupport::TestHttpsServer;

// substr throws std::out_of_range if a printed line is shorter than the stamp, so every line must
// carry one.
constexpr std::size_t timeStampLength = 21;  // "YYYY-MM-DD hh:mm:ss: "

// A dropped connection becomes a close without an answer. Content-Type is sent only when the
// simulated reply names one.
ScriptedReply toScripted(const cloudsim::ServiceReply& reply) {
  ScriptedReply scripted;
  scripted.closeWithoutAnswer = reply.dropConnection;
  scripted.status = reply.statusText();
  if (!reply.contentType.empty()) scripted.headers.emplace_back("Content-Type", reply.contentType);
  scripted.body = reply.body;
  return scripted;
}

// One AutoConfig run: the cameras it returned, its printed lines with their stamps removed, and
// the raw output used for the secret check.
struct Discovery {
  std::vector<Video> videos;
  std::vector<std::string> lines;  // messages without their time stamps
  std::string output;
};

class CloudTest : public ::testing::Test {
 protected:
  // Each request the server records is handed on to services_ with its method, target, headers and
  // body. services_ is declared before server_, so it is built first and already exists when the
  // handler runs.
  CloudTest()
      : services_(CloudAccount{}),
        server_([this](const RecordedRequest& request) {
          return toScripted(services_.handle({request.method, request.target, request.headers, request.body}));
        }) {}

  // The account is set before the run so the services answer with its data. Standard output is
  // captured because the log goes there. Every service origin points at the one local server.
  Discovery autoConfig(const CloudAccount& account) {
    services_.setAccount(account);
    ::testing::internal::CaptureStdout();
    Discovery run;
    run.videos = AutoConfig(account.onlineToken, account.mobile, ServiceOrigins::allAt(server_.origin()));
    run.output = ::testing::internal::GetCapturedStdout();
    std::istringstream stream(run.output);
    for (std::string line; std::getline(stream, line);) run.lines.push_back(line.substr(timeStampLength));
    return run;
  }

  // Asserts that no ticket or token of the chain was printed in full and
  // that the client broke no rule of the services.
  void expectCleanRun(const Discovery& run, const CloudAccount& account) {
    // Each ticket and token of the chain must be missing from the raw output. A masked form such
    // as "TICK****" does not contain the full value.
    for (const std::string* secret :
         {&account.onlineToken, &account.privateToken, &account.ticket, &account.accessToken, &account.videoToken}) {
      EXPECT_THAT(run.output, Not(HasSubstr(*secret)));
    }
    // The simulated services record every rule the client broke; a clean run leaves the list
    // empty.
    EXPECT_THAT(services_.violations(), IsEmpty());
  }

  // Counts every request since the server started, so callers that run several cases take the
  // difference.
  std::size_t requestsTo(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.path() == path;
    return count;
  }

  // A default account whose device list is replaced by the given one.
  static CloudAccount accountWith(json::Json devices) {
    CloudAccount account;
    account.deviceList = std::move(devices);
    return account;
  }

  cloudsim::CloudServices services_;
  TestHttpsServer server_;
};

// The lines that a successful sign-in prints before any device handling, with each token shown
// masked.
const std::vector<std::string> signedInLines = {
    "获取账号中的摄像头设备...", "登录成功: 138****0000", "获取 Ticket: TICK****", "获取 accessToken: ACCE****",
    "获取视频云 Token: VIDE****"};

std::vector<std::string> afterSignIn(std::vector<std::string> tail) {
  std::vector<std::string> lines = signedInLines;
  lines.insert(lines.end(), tail.begin(), tail.end());
  return lines;
}

// Of the sample devices, Garage is skipped as offline and Garden as having no relay, which leaves
// two cameras. The final "" is a line holding only its stamp.
TEST_F(CloudTest, SignsInAndListsTheRelayableCameras) {
  const CloudAccount account = accountWith(CloudAccount::sampleDevices("live.example:8443"));
  const Discovery run = autoConfig(account);
  EXPECT_THAT(run.lines, ElementsAreArray(afterSignIn(
                             {"跳过离线设备: Garage", "跳过无中继设备: Garden", "账号中共有：2台摄像头设备", ""})));
  const std::vector<Video> expected = {
      {"门口", "live.example:8443", "dev-0001", "0", "share-1", account.videoToken, "127.0.0.1:19001"},
      {"客厅", "live.example:8443", "dev-0004", "0", "share-4", account.videoToken, "127.0.0.1:19004"},
  };
  EXPECT_EQ(run.videos, expected);
  expectCleanRun(run, account);

  std::vector<std::string> paths;
  for (const auto& request : server_.requests()) paths.push_back(request.path());
  // Each step of the chain makes exactly one request, in this order.
  EXPECT_THAT(paths, ElementsAreArray({"/mobileService/onLine.htm", "/qiro_ng/getTicketByNative", "/kavrin/dispatcher",
                                       "/h5player/api/open/cloud/thirdLogin", "/h5player/api/open/esd/deviceList"}));
}

TEST_F(CloudTest, EachFailingStepEndsDiscoveryWithItsLine) {
  struct Case {
    // A pointer to member that picks which step in account.faults receives the fault.
    Fault cloudsim::StepFaults::*step;
    Fault fault;
    std::vector<std::string> tail;  // the last lines; the very last may be a prefix (ends in "…")
    std::string path;               // the failing step's path
    // The ticket step under NoReply expects 3 requests; every other case expects 1.
    std::size_t attempts;
  };
  const std::string login = "/mobileService/onLine.htm", ticket = "/qiro_ng/getTicketByNative",
                    dispatcher = "/kavrin/dispatcher", third = "/h5player/api/open/cloud/thirdLogin",
                    devices = "/h5player/api/open/esd/deviceList";
  using F = cloudsim::StepFaults;
  const Case cases[] = {
      {&F::login, Fault::Refused, {"刷新登录失败: onLine.htm 返回错误: code=1001 dsc=token expired"}, login, 1},
      {&F::login, Fault::HttpError,
       {"刷新登录失败: onLine.htm 请求失败: http 500 Internal Server Error: login service down"}, login, 1},
      {&F::login, Fault::Garbage, {"刷新登录失败: onLine.htm 请求失败: invalid JSON response: …"}, login, 1},
      {&F::ticket, Fault::Refused, {"获取票据失败: getTicketByNative 返回异常: map[code:1 msg:invalid token]"}, ticket, 1},
      {&F::ticket, Fault::HttpError,
       {"获取票据失败: getTicketByNative 请求失败: http 503 Service Unavailable: ticket service busy"}, ticket, 1},
      {&F::ticket, Fault::NoReply,
       {"获取票据失败: getTicketByNative 请求失败: GET \"" + server_.origin() + "/qiro_ng/getTicketByNative\": …"},
       ticket, 3},
      {&F::dispatcher, Fault::HttpError,
       {"获取 accessToken 失败: http 500 Internal Server Error: dispatcher overloaded"}, dispatcher, 1},
      {&F::dispatcher, Fault::NoReply,
       {"获取 accessToken 失败: dispatcher 请求失败: POST \"" + server_.origin() + "/kavrin/dispatcher\": …"},
       dispatcher, 1},
      {&F::dispatcher, Fault::Refused,
       {"获取 accessToken 失败: dispatcher 返回异常: map[RSP:map[DATA:map[accessToken:] RSP_CODE:0000]]"}, dispatcher,
       1},
      {&F::dispatcher, Fault::Garbage, {"获取 accessToken 失败: dispatcher 返回异常: map[RSP:busy]"}, dispatcher, 1},
      {&F::thirdLogin, Fault::Refused, {"视频云登录失败: thirdLogin 返回异常: map[code:1 msg:account not bound]"}, third,
       1},
      {&F::thirdLogin, Fault::Garbage, {"视频云登录失败: thirdLogin 请求失败: empty decrypted response"}, third, 1},
      {&F::thirdLogin, Fault::HttpError, {"视频云登录失败: thirdLogin 请求失败: http 502 Bad Gateway: upstream error"},
       third, 1},
      {&F::thirdLogin, Fault::NoReply, {"视频云登录失败: thirdLogin 请求失败: POST \"" + server_.origin() + third + "\": …"},
       third, 1},
      {&F::deviceList, Fault::HttpError,
       {"获取设备列表失败: http 500 Internal Server Error: device service down", "未发现任何设备"}, devices, 1},
      {&F::deviceList, Fault::Garbage, {"获取设备列表失败: empty decrypted response", "未发现任何设备"}, devices, 1},
      {&F::deviceList, Fault::Refused, {"获取视频云 Token: VIDE****", "未发现任何设备"}, devices, 1},
  };
  // The ellipsis is several bytes in UTF-8, so it is stripped by its byte size.
  const std::string ellipsis = "…";
  for (const auto& c : cases) {
    CloudAccount account = accountWith(CloudAccount::sampleDevices("live.example:8443"));
    account.faults.*c.step = c.fault;
    // The server lives through every case, so requests are counted before the run and subtracted
    // afterwards.
    const std::size_t before = requestsTo(c.path);
    const Discovery run = autoConfig(account);
    const std::string label = c.tail.back();

    EXPECT_TRUE(run.videos.empty()) << label;
    ASSERT_GE(run.lines.size(), c.tail.size()) << label;
    for (std::size_t i = 0; i < c.tail.size(); ++i) {
      // The expected tail is aligned with the end of the printed lines.
      const std::string& got = run.lines[run.lines.size() - c.tail.size() + i];
      const std::string& want = c.tail[i];
      if (want.ends_with(ellipsis)) {
        EXPECT_THAT(got, StartsWith(want.substr(0, want.size() - ellipsis.size()))) << label;
      } else {
        EXPECT_EQ(got, want) << label;
      }
    }
    EXPECT_EQ(requestsTo(c.path) - before, c.attempts) << label;
    expectCleanRun(run, account);
  }
}

TEST_F(CloudTest, FiltersDevicesAndChoosesTheLiveHost) {
  const auto camera = [](std::string name, std::string status, std::string region, std::string host,
                         std::string port) {
    // The id and share are built from the name. The region text decides the live host, and the
    // last two arguments form the single relay entry.
    return Camera{"id-" + name, name, "0", "share-" + name, std::move(status), std::move(region), std::move(host),
                  std::move(port)}
        .toJson();
  };
  json::Json firstRelayIncomplete = camera("G", "available", "", "", "");
  // The first relay entry has a host but no port. G is skipped even though its second entry is
  // complete, so only the first entry counts.
  firstRelayIncomplete["iplist"] = json::Json::array({{{"relayhost", "r"}}, {{"relayhost", "r"}, {"relayport", "1"}}});
  struct Case {
    std::string label;
    json::Json devices;
    std::vector<std::string> tail;
    std::vector<std::pair<std::string, std::string>> cameras;  // name, live host
  };
  // "Available" with a capital letter is treated as offline, and so is the bare number 42, printed
  // with an empty name. The region "h1:443/cds" yields host "h1:443". B and C, whose regions are
  // empty or only "/cds", take A's host, while "h2/cdsx" stays whole. With no usable region at
  // all, discovery prints that no WebSocket address was found.
  const Case cases[] = {
      {"nothing available",
       json::Json::array({camera("Off", "offline", "h:1", "r", "1"), camera("Case", "Available", "h:1", "r", "1")}),
       {"无法获取 WebSocket 地址"},
       {}},
      {"available without region",
       json::Json::array({camera("A", "available", "", "r", "1"), camera("B", "available", "/cds", "r", "1")}),
       {"无法获取 WebSocket 地址"},
       {}},
      {"mixed list",
       json::Json::array({camera("Case", "Available", "x:1", "r", "1"), camera("A", "available", "h1:443/cds", "[::1]", "19000"),
                          camera("B", "available", "", "r", "2"), camera("C", "available", "/cds", "r", "3"),
                          camera("D", "available", "h2/cdsx", "r", "4"), camera("E", "available", "", "r", ""),
                          camera("F", "available", "", "", "6"), 42, firstRelayIncomplete}),
       {"跳过离线设备: Case", "跳过无中继设备: E", "跳过无中继设备: F", "跳过离线设备: ", "跳过无中继设备: G",
        "账号中共有：4台摄像头设备", ""},
       {{"A", "h1:443"}, {"B", "h1:443"}, {"C", "h1:443"}, {"D", "h2/cdsx"}}},
      {"device list not an array", json::Json{{"devices", json::Json::array()}}, {"未发现任何设备"}, {}},
      {"empty device list", json::Json::array(), {"未发现任何设备"}, {}},
  };
  for (const auto& c : cases) {
    const CloudAccount account = accountWith(c.devices);
    const Discovery run = autoConfig(account);
    EXPECT_THAT(run.lines, ElementsAreArray(afterSignIn(c.tail))) << c.label;
    std::vector<std::pair<std::string, std::string>> cameras;
    for (const Video& video : run.videos) cameras.emplace_back(video.Name, video.WsHost);
    EXPECT_EQ(cameras, c.cameras) << c.label;
    expectCleanRun(run, account);
  }
}

TEST_F(CloudTest, EntriesCarryTheDeviceFieldsAsText) {
  json::Json numeric = Camera{"", "N", "0", "s", "available", "n.example:443/cds", "relay.example", ""}.toJson();
  // Numeric fields become text: 12345678.0 becomes "1.2345678e+07", 1.0 becomes "1" and a relay
  // port of 8443.0 becomes "8443".
  numeric["deviceid"] = 12345678.0;
  numeric["channelNo"] = 1.0;
  numeric["iplist"][0]["relayport"] = 8443.0;
  const CloudAccount account = accountWith(json::Json::array(
      {Camera{"dev-1", "门口", "0", "share-1", "available", "h1:443/cds", "[::1]", "19000"}.toJson(), numeric}));
  const Discovery run = autoConfig(account);
  const std::vector<Video> expected = {
      {"门口", "h1:443", "dev-1", "0", "share-1", account.videoToken, "[::1]:19000"},
      {"N", "n.example:443", "1.2345678e+07", "1", "s", account.videoToken, "relay.example:8443"},
  };
  EXPECT_EQ(run.videos, expected);
}

// The cases fit a kept prefix of a third of the length, at most four characters, counted as
// characters rather than bytes. Two characters keep nothing.
TEST(MaskSecret, ShowsTooLittleToReadTheValueBack) {
  EXPECT_EQ(maskSecret("TICNPZ-2l4s6j3h3g10i9c4r6b7h3j5477054624w2q"), "TICK****");
  EXPECT_EQ(maskSecret("abcdef"), "ab****");
  EXPECT_EQ(maskSecret("ab"), "****");
  EXPECT_EQ(maskSecret("令牌令牌令牌令牌令牌令牌"), "令牌令牌****");
}

}  // namespace
}  // namespace cloudapi
}  // namespace veltra
