// The HTTPS client of the cloud requests.
//
// HTTP/1.1 over TLS only (no ALPN, so never HTTP/2), the peer's chain and
// host name verified against the system trust store, SNI with the address's
// host name. Fixed time-outs: 10 s for the TLS handshake, 10 s from the
// request written until the whole reply header is in, 15 s for the whole
// exchange (connect, handshake, send, wait, redirects and body). No proxy, no
// cookies. Redirects are followed up to 10 requests per exchange. Every
// request asks for gzip and a gzip-coded body is handed over decompressed.
//
// The interface is blocking: each send() runs its own event loop on the
// calling thread. A client keeps no connection between exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "https/url.h"

namespace boost::asio::ssl {
class context;
}

namespace veltra::https {

inline constexpr std::chrono::seconds tlsHandshakeTimeout{10};
inline constexpr std::chrono::seconds replyHeaderTimeout{10};
inline constexpr std::chrono::seconds overallTimeout{15};
inline constexpr int maxRequestsPerExchange = 10;
// Replies are small JSON documents; this only keeps a runaway body (or a
// gzip bomb) from exhausting memory before the overall time-out ends it.
inline constexpr std::size_t maxBodySize = 64 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST"
  Url url;
  // The caller's headers, in any order. Host, Content-Length,
  // Transfer-Encoding and Accept-Encoding belong to the client and are
  // ignored here.
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with Content-Length, never chunked
};

struct Response {
  unsigned status = 0;
  std::string statusText;  // "404 Not Found": code and reason as the server sent them
  std::vector<Header> headers;
  // The whole body, decompressed, or the failure of its read.
  Result<std::string> body = std::string();

  // The first value of the header `name` (any case), or empty.
  std::string header(std::string_view name) const;
};

// The request head exactly as it goes on the wire: the request line, Host,
// User-Agent, Content-Length (only with a body), the caller's other headers
// in ascending name order, Accept-Encoding last, then the empty line.
std::string requestHead(const Request& request);

class Client {
 public:
  Client();

  // Runs one exchange, redirects included. Yields the final reply whatever
  // its status (a failed body read is part of the reply), or a transport
  // failure whose text names the method and the address without its query.
  Result<Response> send(const Request& request) const;

 private:
  Result<std::shared_ptr<boost::asio::ssl::context>> tls_;
};

}  // namespace veltra::https
