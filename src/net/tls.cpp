/*
 * Builds a TLS client context that loads the system's default trust locations and requires peer
 * verification, failing when those locations cannot be loaded.
 */
#include "net/tls.h"

#include <openssl/ssl.h>

namespace veltra::net {

Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext() {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  if (SSL_CTX_set_default_verify_paths(context->native_handle()) != 1) {
    return Error("tls: cannot load the system trust store");
  }
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  return context;
}

}  // namespace veltra::net
