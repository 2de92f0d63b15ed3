// One HTTPS origin of the cloud simulator: a TLS server with its own
// throwaway CA that routes each request by path to a service. Services live
// in files of their own (live_service.h for "/h5player/live"); HTTP API
// services are added with route() the same way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "testcert/test_pki.h"
#include "wsserver/ws_server.h"

namespace veltra::cloudsim {

// Handles one request whose head has been read; owns the connection until
// it returns.
using Service = std::function<boost::asio::awaitable<void>(wsserver::Peer&, const wsserver::RequestHead&)>;

// Writes a complete HTTP/1.1 answer with a body and closes the connection.
boost::asio::awaitable<void> answerHttp(wsserver::Peer& peer, int status, std::string_view reason,
                                        std::string_view contentType, std::string_view body);

struct OriginOptions {
  std::string bindAddress = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  int threads = 2;
};

class Origin {
 public:
  // Makes the CA and a certificate for localhost, 127.0.0.1 and ::1.
  static Result<std::unique_ptr<Origin>> create(OriginOptions options);

  // Adds a service for an exact path. Call before start().
  void route(std::string path, Service service);

  Status start();
  void stop();
  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  // "localhost:<port>": what a camera entry's wsHost names.
  std::string hostText() const { return "localhost:" + std::to_string(port()); }
  const std::string& caCertificatePem() const { return pki_.caCertificatePem; }
  // Writes the CA for SSL_CERT_FILE.
  Status writeCaFile(const std::string& path) const;

 private:
  Origin(OriginOptions options, testpki::Pki pki);
  boost::asio::awaitable<void> dispatch(wsserver::Peer& peer);

  OriginOptions options_;
  testpki::Pki pki_;
  std::map<std::string, Service> routes_;
  std::unique_ptr<wsserver::Server> server_;
};

}  // namespace veltra::cloudsim
