#include "cloudsim/origin.h"

#include <fstream>

namespace veltra::cloudsim {

namespace asio = boost::asio;
using asio::awaitable;

// Sends "Connection: close" and then closes TLS, so each plain answer ends its connection. A
// failed send is ignored, and closeTls is still awaited.
awaitable<void> answerHttp(wsserver::Peer& peer, int status, std::string_view reason, std::string_view contentType,
                           std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  answer += "Content-Type: " + std::string(contentType) + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "Connection: close\r\n\r\n";
  answer += body;
  (void)co_await peer.sendRaw(answer);
  co_await peer.closeTls();
}

// Fails with makePki's error; otherwise every Origin holds the same CA that writeCaFile exports.
Result<std::unique_ptr<Origin>> Origin::create(OriginOptions options) {
  auto pki = testpki::makePki({"localhost"}, {"127.0.0.1", "::1"});
  if (!pki) return pki.error();
  return std::unique_ptr<Origin>(new Origin(std::move(options), std::move(*pki)));
}

Origin::Origin(OriginOptions options, testpki::Pki pki) : options_(std::move(options)), pki_(std::move(pki)) {}

void Origin::route(std::string path, Service service) { routes_[std::move(path)] = std::move(service); }

Status Origin::start() {
  wsserver::ServerOptions serverOptions;
  serverOptions.certificatePem = pki_.serverCertificatePem;
  serverOptions.keyPem = pki_.serverKeyPem;
  serverOptions.bindAddress = options_.bindAddress;
  serverOptions.port = options_.port;
  serverOptions.threads = options_.threads;
  // The handler captures this, so the Origin must outlive server_.
  server_ = std::make_unique<wsserver::Server>(serverOptions,
                                               [this](wsserver::Peer& peer) { return dispatch(peer); });
  return server_->start();
}

void Origin::stop() {
  if (server_) server_->stop();
}

Status Origin::writeCaFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pki_.caCertificatePem;
  // The stream is checked after the write, so both a file that cannot be opened and a failed write
  // give the error.
  if (!out) return Error("cloudsim: cannot write " + path);
  return success();
}

awaitable<void> Origin::dispatch(wsserver::Peer& peer) {
  auto head = co_await peer.readRequestHead();
  if (!head) co_return;
  const auto found = routes_.find(head->path());
  if (found == routes_.end()) {
    co_await answerHttp(peer, 404, "Not Found", "text/plain", "not found\n");
    co_return;
  }
  // From here the service owns the connection, including any WebSocket upgrade it performs.
  co_await found->second(peer, *head);
}

}  // namespace veltra::cloudsim
