// TLS client context shared by the HTTPS and WebSocket clients: verification
// of the peer's chain and host name against the system trust store (which
// honours SSL_CERT_FILE and SSL_CERT_DIR).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "base/result.h"

namespace veltra::net {

// A client context with peer verification on and the default trust store.
Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext();

}  // namespace veltra::net
