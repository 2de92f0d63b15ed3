// The WebSocket client against a scripted server over real TLS on loopback,
// trusting a throwaway CA through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "net/tls.h"
#include "testcert/test_pki.h"
#include "websocket/client.h"
#include "wsserver/run_awaitable.h"
#include "wsserver/ws_server.h"

namespace veltra::websocket {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using wsserver::Peer;
namespace op = wsserver::opcode;

// The server test below compares the User-Agent and the request path verbatim against these
// values.
constexpr const char* userAgent = "Corvia/12.1200 (Android 16)";
constexpr const char* livePath = "/h5player/live";
// This is the default wait for Mailbox::take and bounds each test's wait for the server's threads.
constexpr auto patience = std::chrono::seconds(20);

// Hands values from the server's threads to the test.
template <class T>
class Mailbox {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    ready_.notify_all();
  }
  // Items come out in the order they were put; nullopt means nothing arrived within `wait`.
  std::optional<T> take(std::chrono::milliseconds wait = patience) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

// What the client saw: messages until reading ended, and the error then.
struct Outcome {
  // dialError is set only when making the TLS context or the dial fails, in which case no messages
  // are read.
  std::optional<Error> dialError;
  std::vector<Message> messages;
  std::optional<Error> readError;

  // A dial error takes precedence. An empty string means reading stopped at maxMessages without an
  // error.
  std::string error() const {
    if (dialError) return dialError->message();
    return readError ? readError->message() : "";
  }
};

class WebSocketClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = testpki::makePki({"localhost"}, {"127.0.0.1", "::1"});
    ASSERT_TRUE(made) << made.error().message();
    pki_ = new testpki::Pki(*made);
    caFile_ = new std::string(std::filesystem::temp_directory_path() /
                              ("veltra-ws-ca-" + std::to_string(::getpid()) + ".pem"));
    std::ofstream(*caFile_) << pki_->caCertificatePem;
    ::setenv("SSL_CERT_FILE", caFile_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(*caFile_);
    delete pki_;
    delete caFile_;
  }

  // Starts a server running `script` for every connection.
  std::unique_ptr<wsserver::Server> serve(wsserver::Handler script, const testpki::Pki* pki = nullptr,
                                          std::string bindAddress = "127.0.0.1") {
    // nullptr selects the suite's PKI, whose CA the client trusts.
    if (pki == nullptr) pki = pki_;
    auto server = std::make_unique<wsserver::Server>(
        wsserver::ServerOptions{pki->serverCertificatePem, pki->serverKeyPem, std::move(bindAddress)},
        std::move(script));
    const Status started = server->start();
    // EXPECT rather than ASSERT is used because a fatal assertion cannot return from a function
    // that returns a value.
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    return server;
  }

  // A host name, not an address, is used, so the certificate is checked by name and the TLS server
  // name is sent.
  static std::string localhost(const wsserver::Server& server) {
    return "localhost:" + std::to_string(server.port());
  }

  // Dials, sends `firstText` when given, then reads until an error or until
  // `maxMessages` messages arrived, and closes.
  static Outcome run(const std::string& host, ClientOptions options = {}, std::size_t maxMessages = 1000,
                     std::optional<std::string> firstText = std::nullopt) {
    return wsserver::runAwaitable<Outcome>([&]() -> awaitable<Outcome> {
      Outcome outcome;
      auto tls = net::makeClientTlsContext();
      if (!tls) {
        outcome.dialError = tls.error();
        co_return outcome;
      }
      auto dialed = co_await Connection::dial(host, livePath, userAgent, **tls, options);
      if (!dialed) {
        outcome.dialError = dialed.error();
        co_return outcome;
      }
      Connection& connection = **dialed;
      if (firstText) {
        if (Status written = co_await connection.writeText(*firstText); !written) {
          outcome.readError = written.error();
        }
      }
      // Reading stops at the first error or once maxMessages have arrived; with maxMessages 0
      // nothing is read, which the tests that only send rely on.
      while (!outcome.readError && outcome.messages.size() < maxMessages) {
        auto message = co_await connection.readMessage();
        if (message) {
          outcome.messages.push_back(std::move(*message));
        } else {
          outcome.readError = message.error();
        }
      }
      // close() runs after both an error and a full quota.
      co_await connection.close();
      co_return outcome;
    });
  }

  // A script that accepts the upgrade and then runs `then`.
  static wsserver::Handler upgraded(std::function<awaitable<void>(Peer&)> then) {
    // When the request head cannot be read or the upgrade fails, `then` is not run.
    return [then = std::move(then)](Peer& peer) -> awaitable<void> {
      auto head = co_await peer.readRequestHead();
      if (!head || !co_await peer.acceptUpgrade(*head)) co_return;
      co_await then(peer);
    };
  }

  static testpki::Pki* pki_;
  static std::string* caFile_;
};

testpki::Pki* WebSocketClient::pki_ = nullptr;
std::string* WebSocketClient::caFile_ = nullptr;

// EVP_DecodeBlock counts padding as zero bytes, so one byte is subtracted per trailing '='. A
// 24-character key ending in "==" decodes to 18 - 2 = 16. Texts over 44 characters (33 bytes) are
// refused so `out` cannot overflow, and 0 stands for a failure.
std::size_t base64DecodedSize(const std::string& text) {
  unsigned char out[64];
  if (text.size() > 44) return 0;
  const int size = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  if (size < 0) return 0;
  return static_cast<std::size_t>(size) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0);
}

// Over two connections, the request must carry exactly six header lines in this order, with a key
// of 24 characters that decodes to 16 bytes and differs between connections.
TEST_F(WebSocketClient, SendsExactlyTheSixHeaderFieldsWithAFreshKey) {
  Mailbox<wsserver::RequestHead> heads;
  Mailbox<std::string> serverNames;
  auto server = serve([&](Peer& peer) -> awaitable<void> {
    auto head = co_await peer.readRequestHead();
    if (!head) co_return;
    heads.put(*head);
    serverNames.put(peer.serverName());
    (void)co_await peer.acceptUpgrade(*head);
    co_await peer.closeTls();
  });

  std::vector<std::string> keys;
  for (int connection = 0; connection < 2; ++connection) {
    // The server ends with a TLS close and no WebSocket Close frame, so each run ends as an
    // abnormal closure.
    EXPECT_EQ(run(localhost(*server)).error(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    auto head = heads.take();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->requestLine, "GET /h5player/live HTTP/1.1");
    const std::string key = head->field("Sec-WebSocket-Key").value_or("");
    EXPECT_EQ(head->headerLines, (std::vector<std::string>{
                                     "Host: localhost:" + std::to_string(server->port()),
                                     "User-Agent: Corvia/12.1200 (Android 16)",
                                     "Upgrade: websocket",
                                     "Connection: Upgrade",
                                     "Sec-WebSocket-Key: " + key,
                                     "Sec-WebSocket-Version: 13",
                                 }));
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(base64DecodedSize(key), 16u);
    keys.push_back(key);
    // The Host field keeps the port; the TLS server name does not.
    EXPECT_EQ(serverNames.take(), "localhost");
  }
  EXPECT_NE(keys[0], keys[1]);
}

// With an address literal, no server name is sent and the certificate must match by address. The
// IPv6 half runs only where ::1 can be bound.
TEST_F(WebSocketClient, AddressLiteralsVerifyAgainstTheCertificateAddresses) {
  Mailbox<std::string> serverNames;
  auto script = upgraded([&](Peer& peer) -> awaitable<void> {
    serverNames.put(peer.serverName());
    (void)co_await peer.sendText("hi");
    co_await peer.closeTls();
  });
  auto v4 = serve(script);
  Outcome outcome = run("127.0.0.1:" + std::to_string(v4->port()), {}, 1);
  EXPECT_EQ(outcome.error(), "");
  EXPECT_EQ(serverNames.take(), "");  // no server name for an address

  // Opening and binding a probe on ::1 port 0 shows whether IPv6 loopback exists; any error skips
  // the rest.
  boost::system::error_code noV6;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  probe.open(asio::ip::tcp::v6(), noV6);
  if (!noV6) probe.bind({asio::ip::make_address("::1"), 0}, noV6);
  if (noV6) GTEST_SKIP() << "no IPv6 loopback";
  probe.close();
  auto v6 = serve(script, nullptr, "::1");
  outcome = run("[::1]:" + std::to_string(v6->port()), {}, 1);
  EXPECT_EQ(outcome.error(), "");
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.messages[0].data, "hi");
}

TEST_F(WebSocketClient, AnswersOtherThanAProperUpgradeAreABadHandshake) {
  struct Case {
    const char* name;
    wsserver::UpgradeAnswer answer;
  };
  auto answer = [](auto change) {
    wsserver::UpgradeAnswer made;
    change(made);
    return made;
  };
  // Each answer differs from a proper upgrade in one way. The wrong accept value is a fixed string
  // unrelated to the key sent, and the endless head carries a single line over 9000 bytes.
  const Case cases[] = {
      {"status 200", answer([](auto& a) { a.status = 200; a.reason = "OK"; })},
      {"status 403", answer([](auto& a) { a.status = 403; a.reason = "Forbidden"; })},
      {"no Upgrade field", answer([](auto& a) { a.upgrade.reset(); })},
      {"Upgrade is another protocol", answer([](auto& a) { a.upgrade = "h2c"; })},
      {"no Connection field", answer([](auto& a) { a.connection.reset(); })},
      {"Connection without upgrade", answer([](auto& a) { a.connection = "keep-alive"; })},
      {"no accept value", answer([](auto& a) { a.omitAccept = true; })},
      {"wrong accept value", answer([](auto& a) { a.accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="; })},
      {"an endless head", answer([](auto& a) { a.extraLines = {"X-Padding: " + std::string(9000, 'p')}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&](Peer& peer) -> awaitable<void> {
      auto head = co_await peer.readRequestHead();
      if (!head) co_return;
      (void)co_await peer.acceptUpgrade(*head, c.answer);
      co_await peer.sleep(std::chrono::seconds(5));  // no EOF to hide behind
    });
    EXPECT_EQ(run(localhost(*server)).error(), "websocket: bad handshake");
  }
}

// One server's CA is not trusted; the other's is, but its certificate names a different host.
// SSL_CERT_FILE is switched to a file holding both CAs for the two dials and restored before the
// checks.
TEST_F(WebSocketClient, UntrustedOrMismatchedCertificatesFailTheDial) {
  auto untrusted = testpki::makePki({"localhost"}, {"127.0.0.1"});
  auto otherName = testpki::makePki({"camera.example.test"}, {});
  ASSERT_TRUE(untrusted && otherName);
  // otherName's CA is trusted too, so only the host name can fail it.
  const std::string bothCas = std::string(*caFile_) + ".both";
  std::ofstream(bothCas) << pki_->caCertificatePem << otherName->caCertificatePem;
  ::setenv("SSL_CERT_FILE", bothCas.c_str(), 1);

  Mailbox<int> upgrades;
  auto script = [&](Peer& peer) -> awaitable<void> {
    upgrades.put(1);
    co_await peer.closeTls();
  };
  auto unknownCa = serve(script, &*untrusted);
  auto wrongName = serve(script, &*otherName);
  const std::string unknownCaError = run(localhost(*unknownCa)).error();
  const std::string wrongNameError = run(localhost(*wrongName)).error();
  ::setenv("SSL_CERT_FILE", caFile_->c_str(), 1);
  std::filesystem::remove(bothCas);

  EXPECT_EQ(unknownCaError, "tls: certificate verify failed (SSL routines): unable to get local issuer certificate");
  EXPECT_EQ(wrongNameError, "tls: certificate verify failed (SSL routines): hostname mismatch");
  // Neither script may have run, because the handler is reached only after a TLS handshake
  // succeeds.
  EXPECT_FALSE(upgrades.take(std::chrono::milliseconds(200)));
  // Each server must count exactly one failed handshake.
  EXPECT_EQ(unknownCa->tlsFailures() + wrongName->tlsFailures(), 2u);
}

// connectTimeout bounds the dial even though the silent port listens but never answers. The closed
// port was bound and then closed, so connecting is refused, and a non-numeric port fails before
// any network use.
TEST_F(WebSocketClient, DialErrorsOfTheNetworkAndTheTimeLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  const auto silentPort = silent.local_endpoint().port();
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closedPort = closed.local_endpoint().port();
  closed.close();

  ClientOptions quick;
  quick.connectTimeout = std::chrono::milliseconds(300);
  EXPECT_EQ(run("127.0.0.1:" + std::to_string(silentPort), quick).error(), "websocket: dial timed out after 300ms");
  EXPECT_EQ(run("127.0.0.1:" + std::to_string(closedPort)).error(),
            "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
  EXPECT_EQ(run("bad host:x").error(), "websocket: bad port in host \"bad host:x\"");
}

// Frames sent in the same write as the upgrade answer must not be lost along with the buffered
// HTTP head.
TEST_F(WebSocketClient, FramesSentWithTheUpgradeAnswerAreRead) {
  auto server = serve([](Peer& peer) -> awaitable<void> {
    auto head = co_await peer.readRequestHead();
    if (!head) co_return;
    wsserver::UpgradeAnswer answer;
    answer.bytesAfterHead = wsserver::encodeFrame(op::binary, "first") + wsserver::encodeFrame(op::text, "second");
    (void)co_await peer.acceptUpgrade(*head, answer);
    co_await peer.sleep(std::chrono::seconds(5));
  });
  Outcome outcome = run(localhost(*server), {}, 2);
  ASSERT_EQ(outcome.messages.size(), 2u);
  EXPECT_EQ(outcome.messages[0].type, Opcode::Binary);
  EXPECT_EQ(outcome.messages[0].data, "first");
  EXPECT_EQ(outcome.messages[1].type, Opcode::Text);
  EXPECT_EQ(outcome.messages[1].data, "second");
}

// The 10000-byte message arrives as four fragments of at most 3000 bytes and must come out joined.
// A ping sent between two fragments of a text message must be answered without breaking the
// message. Each pong must be masked, final and echo its ping's payload.
TEST_F(WebSocketClient, FragmentsAreJoinedAndPingsAnsweredWhileMessagesFlow) {
  Mailbox<std::vector<wsserver::ReceivedFrame>> pongs;
  const std::string big(10000, 'v');
  auto server = serve(upgraded([&](Peer& peer) -> awaitable<void> {
    (void)co_await peer.sendFragmented(op::binary, big, 3000);
    (void)co_await peer.sendPing("are you there");
    (void)co_await peer.sendRaw(wsserver::encodeFrame(op::text, "frag", false) +
                                wsserver::encodeFrame(op::ping, "") +  // between fragments
                                wsserver::encodeFrame(op::continuation, "mented"));
    (void)co_await peer.sendBinary("last");
    std::vector<wsserver::ReceivedFrame> frames;
    for (int i = 0; i < 2; ++i) {
      auto frame = co_await peer.readFrame();
      if (frame) frames.push_back(*frame);
    }
    pongs.put(frames);
    co_await peer.closeTls();
  }));
  Outcome outcome = run(localhost(*server), {}, 3);
  ASSERT_EQ(outcome.messages.size(), 3u) << outcome.error();
  EXPECT_EQ(outcome.messages[0].data, big);
  EXPECT_EQ(outcome.messages[1].type, Opcode::Text);
  EXPECT_EQ(outcome.messages[1].data, "fragmented");
  EXPECT_EQ(outcome.messages[2].data, "last");

  auto frames = pongs.take();
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*frames)[i].opcode, op::pong);
    EXPECT_TRUE((*frames)[i].masked);
    EXPECT_TRUE((*frames)[i].fin);
  }
  EXPECT_EQ((*frames)[0].payload, "are you there");
  EXPECT_EQ((*frames)[1].payload, "");
}

// For each code, the client must report the code, the code's name where it has one (1012 and 3000
// have none) and the reason if any; an empty Close is reported as 1005.
TEST_F(WebSocketClient, CloseIsEchoedWithItsCodeAndEndsReading) {
  struct Case {
    std::optional<int> code;  // nullopt: an empty Close frame
    std::string reason;
    std::string error;
  };
  const Case cases[] = {
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "x", "websocket: close 1003 (unsupported data): x"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "overloaded", "websocket: close 1011 (internal server error): overloaded"},
      {1012, "", "websocket: close 1012"},
      {3000, "custom", "websocket: close 3000: custom"},
      {4999, "", "websocket: close 4999"},
      {std::nullopt, "", "websocket: close 1005 (no status)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Mailbox<wsserver::ReceivedFrame> replies;
    auto server = serve(upgraded([&](Peer& peer) -> awaitable<void> {
      (void)co_await peer.sendText("before");
      if (c.code) {
        (void)co_await peer.sendClose(*c.code, c.reason);
      } else {
        (void)co_await peer.sendEmptyClose();
      }
      auto reply = co_await peer.readFrame();
      if (reply) replies.put(*reply);
      co_await peer.closeTls();
    }));
    Outcome outcome = run(localhost(*server));
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.error(), c.error);
    auto reply = replies.take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, op::close);
    EXPECT_TRUE(reply->masked);
    // The echo repeats the code with an empty reason, and an empty Close is echoed empty.
    EXPECT_EQ(reply->payload, c.code ? wsserver::closePayload(*c.code, "") : "");
  }
}

TEST_F(WebSocketClient, ProtocolFaultsAreAnsweredWithClose1002) {
  // A server frame must not be masked, so any mask makes the frame faulty.
  const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  struct Case {
    std::string wire;  // sent after one good message
    std::string faults;
  };
  // When one frame has several faults, they are listed comma-separated in a fixed order: reserved
  // bits, control length, FIN, mask. Close codes 1004, 1005, 1006, 1014, 2999 and 5000 are refused
  // as codes on the wire.
  const Case cases[] = {
      {wsserver::encodeFrame(op::text, "x", true, 0x40), "RSV1 set"},
      {wsserver::encodeFrame(op::text, "x", true, 0x20), "RSV2 set"},
      {wsserver::encodeFrame(op::text, "x", true, 0x10), "RSV3 set"},
      {wsserver::encodeFrame(op::text, "x", true, 0x60), "RSV1 set, RSV2 set"},
      {wsserver::encodeFrame(op::continuation, "x"), "continuation after FIN"},
      {wsserver::encodeFrame(op::text, "x", false) + wsserver::encodeFrame(op::binary, "y"), "data before FIN"},
      {wsserver::encodeFrame(3, "x"), "bad opcode 3"},
      {wsserver::encodeFrame(0xB, ""), "bad opcode 11"},
      {wsserver::encodeFrame(op::ping, std::string(126, 'p')), "len > 125 for control"},
      {wsserver::encodeFrame(op::ping, "p", false), "FIN not set on control"},
      {wsserver::encodeFrame(op::text, "x", true, 0, mask), "bad MASK"},
      {wsserver::encodeFrame(op::close, std::string(200, 'c'), false, 0x10, mask),
       "RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
      {wsserver::encodeFrame(op::close, wsserver::closePayload(1004, "")), "bad close code 1004"},
      {wsserver::encodeFrame(op::close, wsserver::closePayload(1005, "")), "bad close code 1005"},
      {wsserver::encodeFrame(op::close, wsserver::closePayload(1006, "")), "bad close code 1006"},
      {wsserver::encodeFrame(op::close, wsserver::closePayload(1014, "")), "bad close code 1014"},
      {wsserver::encodeFrame(op::close, wsserver::closePayload(2999, "")), "bad close code 2999"},
      {wsserver::encodeFrame(op::close, wsserver::closePayload(5000, "")), "bad close code 5000"},
      {wsserver::encodeFrame(op::close, wsserver::closePayload(1000, "\xC3\x28")), "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    Mailbox<wsserver::ReceivedFrame> replies;
    auto server = serve(upgraded([&](Peer& peer) -> awaitable<void> {
      (void)co_await peer.sendText("good");
      (void)co_await peer.sendRaw(c.wire);
      auto reply = co_await peer.readFrame();
      if (reply) replies.put(*reply);
      co_await peer.closeTls();
    }));
    Outcome outcome = run(localhost(*server));
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.error(), "websocket: " + c.faults);
    auto reply = replies.take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, op::close);
    // The client answers every fault with Close 1002 and uses the fault text as the reason.
    EXPECT_EQ(reply->closeCode(), 1002);
    EXPECT_EQ(reply->closeReason(), c.faults);
  }
}

// A dropped TCP connection, whether between frames or in the middle of one, and a clean TLS close
// in the middle of a fragmented message all count as an abnormal closure.
TEST_F(WebSocketClient, AnEndWithoutCloseIsAnAbnormalClosure) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(Peer&)> end;
  };
  const Case cases[] = {
      {"TCP dropped between frames", [](Peer& peer) -> awaitable<void> { peer.dropTcp(); co_return; }},
      {"TCP dropped mid-frame",
       [](Peer& peer) -> awaitable<void> {
         (void)co_await peer.sendRaw(wsserver::encodeFrame(op::binary, std::string(1000, 'x')).substr(0, 500));
         peer.dropTcp();
       }},
      {"TLS closed cleanly mid-message",
       [](Peer& peer) -> awaitable<void> {
         (void)co_await peer.sendRaw(wsserver::encodeFrame(op::binary, "part", false));
         co_await peer.closeTls();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(upgraded([&](Peer& peer) -> awaitable<void> {
      (void)co_await peer.sendText("one");
      co_await c.end(peer);
    }));
    Outcome outcome = run(localhost(*server));
    EXPECT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.error(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
}

// 10000 bytes split into 4096 + 4096 + 1808. Only the last frame has FIN set, every frame is
// masked, and each frame gets its own mask.
TEST_F(WebSocketClient, OutgoingMessagesAreCutIntoMaskedFramesOf4096Bytes) {
  Mailbox<std::vector<wsserver::ReceivedFrame>> received;
  auto server = serve(upgraded([&](Peer& peer) -> awaitable<void> {
    std::vector<wsserver::ReceivedFrame> frames;
    for (;;) {  // until the client closes
      auto frame = co_await peer.readFrame();
      if (!frame) break;
      frames.push_back(*frame);
    }
    received.put(frames);
  }));
  std::string message(10000, '\0');
  // Cycling through the letters makes any misordered or lost fragment show in the joined
  // comparison.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  // maxMessages 0 makes the client send the text and close without reading; the server collects
  // frames until the stream ends.
  EXPECT_EQ(run(localhost(*server), {}, 0, message).error(), "");

  auto frames = received.take();
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  const std::size_t sizes[] = {4096, 4096, 1808};
  const std::uint8_t opcodes[] = {op::text, op::continuation, op::continuation};
  std::string joined;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& frame = (*frames)[i];
    EXPECT_EQ(frame.payload.size(), sizes[i]);
    EXPECT_EQ(frame.opcode, opcodes[i]);
    EXPECT_EQ(frame.fin, i == 2);
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(frame.rsv, 0);
    joined += frame.payload;
  }
  EXPECT_EQ(joined, message);
  EXPECT_NE((*frames)[0].mask, (*frames)[1].mask);
  EXPECT_NE((*frames)[1].mask, (*frames)[2].mask);
}

// A message of exactly 16 MiB is accepted. The next one, sixteen 1 MiB non-final fragments plus a
// final single byte, is one byte too big and must end reading with Close 1009.
TEST_F(WebSocketClient, MessagesAreBoundedAt16MiB) {
  constexpr std::size_t limit = 16 * 1024 * 1024;
  Mailbox<wsserver::ReceivedFrame> replies;
  auto server = serve(upgraded([&](Peer& peer) -> awaitable<void> {
    (void)co_await peer.sendFragmented(op::binary, std::string(limit, 'a'), 1 << 20);
    // One byte more, announced in the last fragment's header.
    const std::string piece(1 << 20, 'b');
    // Sixteen iterations of 1 MiB each reach the limit before the final one-byte fragment.
    for (std::size_t sent = 0; sent < limit; sent += piece.size()) {
      (void)co_await peer.sendRaw(wsserver::encodeFrame(sent == 0 ? op::binary : op::continuation, piece, false));
    }
    (void)co_await peer.sendRaw(wsserver::encodeFrame(op::continuation, "b"));
    for (;;) {
      auto reply = co_await peer.readFrame();
      if (!reply) break;
      if (reply->opcode == op::close) replies.put(*reply);
    }
  }));
  Outcome outcome = run(localhost(*server));
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.messages[0].data.size(), limit);
  EXPECT_EQ(outcome.error(), "websocket: message too big");
  auto reply = replies.take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->closeCode(), 1009);
}

// messageTimeout counts only data messages, so pings every 50 ms do not keep the connection alive
// past 400 ms.
TEST_F(WebSocketClient, SilenceEndsReadingEvenWhilePingsArrive) {
  auto server = serve(upgraded([](Peer& peer) -> awaitable<void> {
    (void)co_await peer.sendText("only one");
    for (int i = 0; i < 100; ++i) {
      if (!co_await peer.sendPing("still here")) break;
      co_await peer.sleep(std::chrono::milliseconds(50));
    }
  }));
  ClientOptions quick;
  quick.messageTimeout = std::chrono::milliseconds(400);
  Outcome outcome = run(localhost(*server), quick);
  EXPECT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.error(), "websocket: no message for 400ms");
}

// The client's close sends no WebSocket Close frame: the server reads the one text message and
// then the end of the stream.
TEST_F(WebSocketClient, CloseShutsTlsWithoutAWebSocketClose) {
  Mailbox<std::string> seen;
  auto server = serve(upgraded([&](Peer& peer) -> awaitable<void> {
    auto message = co_await peer.readMessage();
    seen.put(message ? *message : "error: " + message.error().message());
    auto after = co_await peer.readFrame();
    seen.put(after ? "frame " + std::to_string(after->opcode) : "end");
  }));
  Outcome outcome = run(localhost(*server), {}, 0, "_paramStr_=abc");
  EXPECT_EQ(outcome.error(), "");
  EXPECT_EQ(seen.take(), "_paramStr_=abc");
  EXPECT_EQ(seen.take(), "end");
}

}  // namespace
}  // namespace veltra::websocket
