/*
 * Provides loopback servers for client tests. TestHttpsServer completes a TLS handshake with a
 * freshly made certificate chain, reads each request head plus its Content-Length body, records
 * it, and writes whatever ScriptedReply the current handler returns, optionally delayed, cut short
 * or withheld. RawTcpServer accepts plain TCP and plays one scripted action per connection. Both
 * run on a LoopbackListener, whose single io_context thread spawns one coroutine per accepted
 * socket, and both keep recorded data behind a mutex so test threads can read it meanwhile. Each
 * HTTPS server appends its CA to a per-process bundle that SSL_CERT_FILE points at.
 */
#include "https/test_server.h"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "testcert/test_pki.h"

namespace veltra::testsupport {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// Long enough to outlast every client time-out the tests wait for; a held connection ends when
// this expires or the io_context stops.
constexpr auto forever = std::chrono::minutes(10);

std::string lower(std::string text) {
  // The cast to unsigned char keeps negative chars out of tolower, where they would be undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The request line is split at its first two spaces, so "GET /a?b HTTP/1.1" gives method GET and
// target /a?b. Header lines are read until the empty line that ends the head, and only leading
// spaces are trimmed from values.
RecordedRequest parseHead(std::string_view head) {
  RecordedRequest request;
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  auto firstSpace = line.find(' ');
  auto secondSpace = line.find(' ', firstSpace + 1);
  request.method = std::string(line.substr(0, firstSpace));
  request.target = std::string(line.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  // Skips the CR LF after the request line; the loop then stops at the blank line, where end ==
  // pos.
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view field = head.substr(pos, end - pos);
    auto colon = field.find(':');
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    pos = end + 2;
  }
  return request;
}

// The name is matched without regard to case, and a missing header means no body. A value stoul
// cannot parse throws, which serve's catch turns into a dropped connection.
std::size_t contentLength(const RecordedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (lower(name) == "content-length") return std::stoul(value);
  }
  return 0;
}

// Script headers are written in their given order. Content-Length is added from the final body
// size unless the script already set Content-Length or Transfer-Encoding. For example, a redirect
// whose body is "moved" gets Content-Length: 5.
std::string replyHead(const ScriptedReply& reply, std::size_t bodySize) {
  std::string head = "HTTP/1.1 " + reply.status + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
    const auto lowered = lower(name);
    hasLength = hasLength || lowered == "content-length" || lowered == "transfer-encoding";
  }
  if (reply.gzip) head += "Content-Encoding: gzip\r\n";
  if (!hasLength) head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  return head + "\r\n";
}

template <class Stream>
asio::awaitable<void> waitForever(Stream& stream) {
  asio::steady_timer timer(stream.get_executor(), forever);
  // as_tuple turns the cancellation on io_context stop into a value instead of an exception.
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

// Listens on 127.0.0.1 with a port the system chooses and runs `serve` (a
// coroutine function taking the socket) for every connection, on a thread
// of its own.
class LoopbackListener {
 public:
  // The acceptor is bound and listening before start returns, so port() is valid at once and early
  // connections queue until the thread runs.
  template <class Serve>
  void start(Serve serve) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(io_, acceptLoop(std::move(serve)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Stopping the io_context abandons pending coroutines, including held connections. Joining must
  // finish before the listener is destroyed, because the thread uses its members.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  template <class Serve>
  asio::awaitable<void> acceptLoop(Serve serve) {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
      // An accept error, such as the acceptor closing, ends the loop. Connections are otherwise
      // served concurrently on the one thread.
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// One bundle per process; its file is removed when static objects are destroyed at exit.
struct CaBundle {
  std::mutex mutex;
  std::string path;
  ~CaBundle() {
    if (!path.empty()) std::filesystem::remove(path);
  }
};

CaBundle& caBundle() {
  static CaBundle bundle;
  return bundle;
}

}  // namespace

std::string gzipCompress(const std::string& plain) {
  z_stream zs{};
  // windowBits 15 + 16 selects the gzip wrapper. deflateBound sizes the buffer so one Z_FINISH
  // call completes, and total_out trims the result. Two joined outputs form the multi-member
  // stream the gunzip test uses.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string coded(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(coded.data());
  zs.avail_out = static_cast<uInt>(coded.size());
  deflate(&zs, Z_FINISH);
  coded.resize(zs.total_out);
  deflateEnd(&zs);
  return coded;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [fieldName, value] : headers) {
    // Exact-case match, unlike contentLength.
    if (fieldName == name) return value;
  }
  return {};
}

// Drops the query: "/hop?token=x" gives "/hop".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

ScriptedReply ScriptedReply::text(std::string status, std::string body) {
  ScriptedReply reply;
  reply.status = std::move(status);
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::json(std::string body) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::redirect(int code, std::string location) {
  ScriptedReply reply;
  // The reason phrase is always "Redirect", for example "307 Redirect". With no body, replyHead
  // adds Content-Length: 0.
  reply.status = std::to_string(code) + " Redirect";
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

void trustCertificateAuthority(const std::string& caPem) {
  CaBundle& bundle = caBundle();
  std::lock_guard lock(bundle.mutex);
  // The first call creates an empty file named after the process id. Later calls append, so CAs of
  // earlier servers stay trusted. Resetting the variable each time also restores it after a test
  // points it elsewhere.
  if (bundle.path.empty()) {
    bundle.path = (std::filesystem::temp_directory_path() /
                   ("veltra-test-ca-" + std::to_string(::getpid()) + ".pem"))
                      .string();
    std::ofstream(bundle.path, std::ios::trunc).close();
  }
  std::ofstream(bundle.path, std::ios::app) << caPem;
  ::setenv("SSL_CERT_FILE", bundle.path.c_str(), 1);
}

unsigned short unusedPort() {
  asio::io_context io;
  // The acceptor closes on return, leaving a port that is free and unlistened.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// ---------------------------------------------------------------------------

struct TestHttpsServer::State {
  LoopbackListener listener;
  ssl::context tls{ssl::context::tls_server};
  mutable std::mutex mutex;
  Handler handler;
  std::vector<RecordedRequest> requests;

  // Stores a copy under the lock and hands the request on for the reply.
  RecordedRequest record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    return request;
  }

  // The handler is copied under the lock but called outside it, so setHandler may swap it at any
  // time and a slow handler does not block requests().
  ScriptedReply replyTo(const RecordedRequest& request) {
    Handler current;
    {
      std::lock_guard lock(mutex);
      current = handler;
    }
    return current(request);
  }

  // Steps in order: neverAnswer writes nothing; headerDelay passes before any byte; compression
  // happens before the head so Content-Length counts compressed bytes; stallAfterBodyBytes sends
  // the head plus that many body bytes and then holds.
  asio::awaitable<void> answer(ssl::stream<tcp::socket>& stream, const ScriptedReply& reply) {
    if (reply.neverAnswer) co_return co_await waitForever(stream);
    if (reply.headerDelay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), reply.headerDelay);
      co_await timer.async_wait(use_awaitable);
    }
    const std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
    std::string bytes = replyHead(reply, body.size());
    if (reply.stallAfterBodyBytes) {
      bytes += body.substr(0, *reply.stallAfterBodyBytes);
      co_await asio::async_write(stream, asio::buffer(bytes), use_awaitable);
      co_return co_await waitForever(stream);
    }
    bytes += body;
    co_await asio::async_write(stream, asio::buffer(bytes), use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      ssl::stream<tcp::socket> stream(std::move(socket), tls);
      co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
      std::string buffer;
      // Serves several requests on one connection. The buffer may already hold bytes of the next
      // request.
      while (true) {
        const std::size_t headSize =
            co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", use_awaitable);
        RecordedRequest request = parseHead(std::string_view(buffer).substr(0, headSize));
        // Example: a 40-byte head with Content-Length: 7 gives total 47; with 45 bytes already
        // buffered, exactly 2 more are read.
        const std::size_t total = headSize + contentLength(request);
        if (buffer.size() < total) {
          co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(total - buffer.size()), use_awaitable);
        }
        request.raw = buffer.substr(0, total);
        request.body = buffer.substr(headSize, total - headSize);
        request.received = std::chrono::steady_clock::now();
        // Leftover bytes stay in the buffer for the next request head.
        buffer.erase(0, total);
        const ScriptedReply reply = replyTo(record(std::move(request)));
        if (reply.closeWithoutAnswer) co_return;
        co_await answer(stream, reply);
        // A stalled or silent connection is never reused.
        if (reply.neverAnswer || reply.stallAfterBodyBytes) co_return;
      }
    } catch (const std::exception&) {
      // The client went away or the handshake failed: that is up to the test.
    }
  }
};

// The certificate and key are loaded before the listener starts, so the first handshake already
// has them.
TestHttpsServer::TestHttpsServer(Handler handler, Options options) : state_(std::make_unique<State>()) {
  auto pki = testpki::makePki(options.dnsNames, options.ipAddresses);
  if (!pki) throw std::runtime_error("test PKI: " + pki.error().message());
  trustCertificateAuthority(pki->caCertificatePem);
  state_->tls.use_certificate_chain(asio::buffer(pki->serverCertificatePem));
  state_->tls.use_private_key(asio::buffer(pki->serverKeyPem), ssl::context::pem);
  state_->handler = std::move(handler);
  // The raw State pointer stays valid because the destructor stops the listener before state_ is
  // freed.
  state_->listener.start([state = state_.get()](tcp::socket socket) { return state->serve(std::move(socket)); });
}

TestHttpsServer::~TestHttpsServer() { state_->listener.stop(); }

unsigned short TestHttpsServer::port() const { return state_->listener.port(); }

std::string TestHttpsServer::origin() const { return "https://localhost:" + std::to_string(port()); }

std::vector<RecordedRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void TestHttpsServer::setHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

// ---------------------------------------------------------------------------

struct RawTcpServer::State {
  LoopbackListener listener;
  mutable std::mutex mutex;
  std::vector<Action> script;
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  Action nextAction() {
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    // The nth connection takes script[n-1], and connections past the end repeat the last action.
    // For example, {Close, Hold} closes the first connection and holds every later one.
    const std::size_t index = std::min(arrivals.size(), script.size()) - 1;
    return script[index];
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    switch (nextAction()) {
      // Returning destroys the socket, closing the connection at once.
      case Action::Close:
        break;
      case Action::Hold:
        co_await waitForever(socket);
        break;
      case Action::SendGarbage: {
        // Plain-text HTTP on a port a TLS client expects to handshake on. Write errors are ignored
        // via as_tuple.
        static constexpr std::string_view garbage = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(garbage), asio::as_tuple(use_awaitable));
        break;
      }
    }
  }
};

RawTcpServer::RawTcpServer(std::vector<Action> script) : state_(std::make_unique<State>()) {
  // nextAction indexes size() - 1, which needs at least one action.
  if (script.empty()) throw std::invalid_argument("RawTcpServer needs at least one action");
  state_->script = std::move(script);
  state_->listener.start([state = state_.get()](tcp::socket socket) { return state->serve(std::move(socket)); });
}

RawTcpServer::~RawTcpServer() { state_->listener.stop(); }

unsigned short RawTcpServer::port() const { return state_->listener.port(); }

// A copy, so callers read it without holding the lock.
std::vector<std::chrono::steady_clock::time_point> RawTcpServer::connectionTimes() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrivals;
}

// Later connections use the new script, still indexed by the total count of arrivals so far.
void RawTcpServer::setScript(std::vector<Action> script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

}  // namespace veltra::testsupport
