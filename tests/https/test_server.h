// A scriptable local HTTPS server for client tests.
//
// It listens on 127.0.0.1 with a port chosen by the system, presents a
// certificate from a throwaway CA made at start, and adds that CA to the
// process's trust bundle (SSL_CERT_FILE), so clients verify it exactly as
// they verify a real service. Every request is recorded byte for byte; the
// handler decides each reply: status, headers, body, gzip, delays, a stall
// in the middle of the body, or no answer at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::testsupport {

struct RecordedRequest {
  std::string raw;  // the exact bytes received: head and body
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  std::chrono::steady_clock::time_point received;  // when the whole request was in

  // The first value of the header `name` (exact case), or empty.
  std::string header(const std::string& name) const;
  // The target without its query, e.g. "/kavrin/dispatcher".
  std::string path() const;
};

struct ScriptedReply {
  std::string status = "200 OK";  // after "HTTP/1.1 "
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                          // send the body gzip-coded
  std::chrono::milliseconds headerDelay{0};   // pause before anything is sent
  bool neverAnswer = false;                   // keep the connection open, send nothing
  bool closeWithoutAnswer = false;            // close the connection at once
  std::optional<std::size_t> stallAfterBodyBytes;  // send this much of the body, then nothing

  static ScriptedReply text(std::string status, std::string body);
  static ScriptedReply json(std::string body);
  static ScriptedReply redirect(int code, std::string location);
};

class TestHttpsServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  struct Options {
    // Names in the server certificate. Clients use "localhost".
    std::vector<std::string> dnsNames{"localhost"};
    std::vector<std::string> ipAddresses{"127.0.0.1"};
  };

  explicit TestHttpsServer(Handler handler) : TestHttpsServer(std::move(handler), Options{}) {}
  TestHttpsServer(Handler handler, Options options);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  unsigned short port() const;
  // "https://localhost:<port>"
  std::string origin() const;
  std::vector<RecordedRequest> requests() const;
  void setHandler(Handler handler);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A plain TCP listener on 127.0.0.1 that accepts connections and answers
// each one by the next action of its script (the last action repeats). It
// records when each connection arrived.
class RawTcpServer {
 public:
  enum class Action {
    Close,         // close at once: the TLS handshake fails
    Hold,          // keep the connection open and silent
    SendGarbage,   // send bytes that are not TLS, then close
  };

  explicit RawTcpServer(std::vector<Action> script);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  unsigned short port() const;
  std::vector<std::chrono::steady_clock::time_point> connectionTimes() const;
  void setScript(std::vector<Action> script);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
unsigned short unusedPort();

// `plain` as one gzip member.
std::string gzipCompress(const std::string& plain);

// Adds a CA certificate to the trust bundle that SSL_CERT_FILE points at for
// the rest of the process.
void trustCertificateAuthority(const std::string& caPem);

}  // namespace veltra::testsupport
