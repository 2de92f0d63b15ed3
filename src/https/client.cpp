/*
 * Carries out one HTTPS exchange per send() call on a private event loop run on the calling
 * thread. send checks the request and spawns runExchange, which fixes one deadline for the whole
 * exchange and opens a fresh Connection for each request. On that connection it resolves, connects
 * over TCP, sets up and runs the TLS handshake, writes requestHead plus the body, and reads reply
 * headers until a non-interim one arrives. A redirect becomes the next request; any other reply
 * has its body read through the same parser and buffer and then decoded. Every failure goes
 * through failure(), so its text starts with the method and the redacted address.
 */
#include "https/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <exception>

#include "https/reply.h"
#include "net/tls.h"

namespace veltra::https {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Completion token that hands the error code back in a tuple instead of throwing, so each step
// below inspects its own error.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// These are written by requestHead itself, so any caller copies are dropped to keep exactly one of
// each on the wire.
bool isClientOwnedHeader(std::string_view name) {
  return equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
         equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Accept-Encoding");
}

bool isTokenChar(char c) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

// An empty name fails, as does any space or separator such as ':' or '/'.
bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// A header value may not break the head apart: no CR, LF or other control
// characters except the tab.
bool isFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

// Runs in send before any network work, so a method or header that could corrupt the head fails
// without a connection; the error names the offending header.
Status checkRequest(const Request& request) {
  if (!isToken(request.method)) return Error("invalid method \"" + request.method + "\"");
  for (const Header& header : request.headers) {
    if (!isToken(header.name)) return Error("invalid header field name \"" + header.name + "\"");
    if (!isFieldValue(header.value)) return Error("invalid header field value for \"" + header.name + "\"");
  }
  return success();
}

// "<METHOD> "<address without query>": <cause>", the form of every failure.
Error failure(const Request& request, std::string_view cause) {
  return Error(request.method + " \"" + request.url.redacted() + "\": " + std::string(cause));
}

std::string seconds(std::chrono::seconds value) { return std::to_string(value.count()) + "s"; }

std::string overallTimeoutText(std::string_view during) {
  // Example: overallTimeoutText("while connecting") gives "overall time-out (15s) exceeded while
  // connecting".
  return "overall time-out (" + seconds(overallTimeout) + ") exceeded " + std::string(during);
}

bool timedOut(const ErrorCode& ec, Clock::time_point deadline) {
  // The clock test also catches errors other than beast's timeout, such as an aborted operation
  // after the deadline passed, so they are reported as time-outs.
  return ec == beast::error::timeout || Clock::now() >= deadline;
}

// OpenSSL's reason for a failed handshake, with the verification result
// when the peer's certificate was refused.
std::string describeHandshakeFailure(const ErrorCode& ec, SSL* ssl) {
  std::string text = "tls handshake: " + ec.message();
  // The verification result stays X509_V_OK when the failure was not a refused certificate; only
  // otherwise is its reason appended.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

// All state of one request on one connection; runExchange builds a new one per request, redirects
// included. The buffer outlives each parser so bytes read past one header stay for the next read.
struct Connection {
  Connection(const asio::any_io_executor& executor, ssl::context& tls) : stream(executor, tls) {}

  beast::tcp_stream& socket() { return beast::get_lowest_layer(stream); }

  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::optional<ReplyParser> parser;
};

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Url& url, Clock::time_point overall) {
  auto executor = co_await asio::this_coro::executor;
  // getaddrinfo cannot be bounded by the stream's own timer; this one
  // cancels the lookup when the exchange runs out of time.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer guard(executor, overall);
  // The handler holds its own share of the resolver, so it stays alive even if the handler runs
  // after this coroutine ends; it cancels only when the timer really expired, not when
  // guard.cancel() aborts it.
  guard.async_wait([resolver](const ErrorCode& ec) {
    if (!ec) resolver->cancel();
  });
  auto [ec, endpoints] = co_await resolver->async_resolve(url.host, url.port, useTuple);
  guard.cancel();
  // A cancelled lookup surfaces as an error, so a lookup failing after the deadline is reported as
  // a time-out rather than by its error message.
  if (ec && Clock::now() >= overall) co_return Error(overallTimeoutText("while looking up the host"));
  if (ec) co_return Error("lookup " + url.host + ": " + ec.message());
  co_return endpoints;
}

Status prepareTls(Connection& connection, const Url& url) {
  SSL* ssl = connection.stream.native_handle();
  // Server names are host names: an address literal is never sent as SNI.
  if (url.hostIsIpAddress()) {
    // For an address literal the certificate must name that IP address, and no server name is set.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      return Error("tls: cannot verify against the address " + url.host);
    }
    return success();
  }
  // For a host name, the name goes both into SNI and into the certificate name check; either call
  // failing stops before the handshake.
  if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 || SSL_set1_host(ssl, url.host.c_str()) != 1) {
    return Error("tls: cannot set the server name " + url.host);
  }
  return success();
}

asio::awaitable<Status> connect(Connection& connection, const Url& url, Clock::time_point overall) {
  auto endpoints = co_await resolve(url, overall);
  if (!endpoints) co_return endpoints.error();

  connection.socket().expires_at(overall);
  auto [connectError, endpoint] = co_await connection.socket().async_connect(*endpoints, useTuple);
  if (connectError && timedOut(connectError, overall)) co_return Error(overallTimeoutText("while connecting"));
  if (connectError) co_return Error("connect " + url.authority + ": " + connectError.message());

  if (auto prepared = prepareTls(connection, url); !prepared) co_return prepared.error();
  // The handshake gets whichever ends first, ten seconds or what remains overall. Example: with 4
  // s left overall, the deadline equals overall and a time-out is reported as the overall one.
  const auto handshakeDeadline = std::min(overall, Clock::now() + tlsHandshakeTimeout);
  connection.socket().expires_at(handshakeDeadline);
  auto [handshakeError] = co_await connection.stream.async_handshake(ssl::stream_base::client, useTuple);
  if (handshakeError && timedOut(handshakeError, handshakeDeadline)) {
    co_return Error(handshakeDeadline == overall ? overallTimeoutText("during the tls handshake")
                                                 : "tls handshake time-out (" + seconds(tlsHandshakeTimeout) + ")");
  }
  if (handshakeError) co_return Error(describeHandshakeFailure(handshakeError, connection.stream.native_handle()));
  co_return success();
}

// Writes the request and reads the reply header, skipping interim (1xx)
// replies. The body stays unread in the connection.
asio::awaitable<Status> sendAndReadHeader(Connection& connection, const Request& request, Clock::time_point overall) {
  if (auto connected = co_await connect(connection, request.url, overall); !connected) co_return connected;

  const std::string head = requestHead(request);
  const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(body.data(), body.size())};
  connection.socket().expires_at(overall);
  auto [writeError, written] = co_await asio::async_write(connection.stream, message, useTuple);
  if (writeError && timedOut(writeError, overall)) co_return Error(overallTimeoutText("while sending the request"));
  if (writeError) co_return Error("write: " + writeError.message());

  // The ten-second header limit starts only once the request is written, and still never runs past
  // the overall deadline.
  const auto headerDeadline = std::min(overall, Clock::now() + replyHeaderTimeout);
  connection.socket().expires_at(headerDeadline);
  do {
    // Each header read, including after an interim reply, gets a fresh parser with the size limits
    // applied again; the shared buffer keeps any bytes already received.
    connection.parser.emplace();
    limitReplyParser(*connection.parser);
    auto [readError, read] = co_await http::async_read_header(connection.stream, connection.buffer,
                                                              *connection.parser, useTuple);
    if (readError && timedOut(readError, headerDeadline)) {
      co_return Error(headerDeadline == overall
                          ? overallTimeoutText("while awaiting the reply header")
                          : "time-out awaiting the reply header (" + seconds(replyHeaderTimeout) + ")");
    }
    if (readError) co_return Error("reading the reply header: " + readError.message());
  } while (isInterimStatus(connection.parser->get().result_int()));
  co_return success();
}

asio::awaitable<Result<std::string>> readBody(Connection& connection, Clock::time_point overall) {
  // The body continues in the parser that read the final header, with the same buffer, so no bytes
  // are lost between the two reads.
  auto& parser = *connection.parser;
  connection.socket().expires_at(overall);
  auto [ec, read] = co_await http::async_read(connection.stream, connection.buffer, parser, useTuple);
  // Many servers close without a TLS close_notify; for a body that runs to
  // the end of the connection that end is still the end of the body.
  if (ec == ssl::error::stream_truncated && parser.need_eof()) {
    // Clearing the error and feeding end-of-file lets the parser finish a body that ends with the
    // connection.
    ec = {};
    parser.put_eof(ec);
  }
  if (ec && timedOut(ec, overall)) co_return Error("reading body: " + overallTimeoutText("while reading the body"));
  if (ec) co_return Error("reading body: " + ec.message());

  std::string body = parser.release().body();
  co_return body;
}

asio::awaitable<Result<Response>> runExchange(ssl::context& tls, Request request) {
  // Set once per exchange, so every redirect and the body read draw on the same fifteen seconds.
  const auto overall = Clock::now() + overallTimeout;
  auto executor = co_await asio::this_coro::executor;
  // sent counts requests: when the tenth reply is still a redirect the exchange fails, so at most
  // ten requests go out.
  for (int sent = 1;; ++sent) {
    Connection connection(executor, tls);
    if (auto header = co_await sendAndReadHeader(connection, request, overall); !header) {
      co_return failure(request, header.error().message());
    }
    // The header lives in the connection's parser and stays valid while the connection does,
    // through the body read below.
    const auto& header = connection.parser->get().base();
    const auto location = redirectLocation(header);
    if (!location) {
      Response response = replyFromHeader(header);
      auto body = co_await readBody(connection, overall);
      // A failed body read becomes the response's body error, not an exchange failure, so the
      // status and headers still reach the caller.
      response.body = body ? std::move(body) : failure(request, body.error().message());
      decodeContent(response);
      co_return response;
    }
    if (sent == maxRequestsPerExchange) {
      co_return failure(request, "stopped after " + std::to_string(maxRequestsPerExchange) + " redirects");
    }
    auto next = redirectedRequest(request, header.result_int(), *location);
    if (!next) co_return failure(request, next.error().message());
    request = std::move(next).value();
  }
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const Header& field : headers) {
    if (equalsIgnoringCase(field.name, name)) return field.value;
  }
  return {};
}

std::string requestHead(const Request& request) {
  // If several User-Agent headers are given, the last one's value is used; an empty value omits
  // the line.
  std::string userAgent;
  std::vector<const Header*> others;
  for (const Header& header : request.headers) {
    if (equalsIgnoringCase(header.name, "User-Agent")) {
      userAgent = header.value;
    } else if (!isClientOwnedHeader(header.name)) {
      others.push_back(&header);
    }
  }
  // Stable sort with case-sensitive byte comparison: upper-case names come before lower-case ones,
  // and equal names keep the caller's order. Example: "X-b", "Accept", "X-a" go out as Accept,
  // X-a, X-b.
  std::stable_sort(others.begin(), others.end(), [](const Header* a, const Header* b) { return a->name < b->name; });

  std::string head = request.method + " " + request.url.target() + " HTTP/1.1\r\n";
  head += "Host: " + request.url.authority + "\r\n";
  if (!userAgent.empty()) head += "User-Agent: " + userAgent + "\r\n";
  if (request.body) head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  for (const Header* header : others) head += header->name + ": " + header->value + "\r\n";
  head += "Accept-Encoding: gzip\r\n\r\n";
  return head;
}

Client::Client() : tls_(net::makeClientTlsContext()) {}

Result<Response> Client::send(const Request& request) const {
  if (auto checked = checkRequest(request); !checked) return failure(request, checked.error().message());
  if (!tls_) return failure(request, tls_.error().message());

  // A fresh loop per call; run returns once the spawned exchange completes, so send blocks until
  // then.
  asio::io_context io;
  std::optional<Result<Response>> outcome;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { outcome.emplace(co_await runExchange(**tls_, request)); },
      [&](std::exception_ptr thrown) {
        if (!thrown) return;
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          outcome.emplace(failure(request, e.what()));
        }
      });
  io.run();
  if (!outcome) return failure(request, "exchange ended without a result");
  return std::move(*outcome);
}

}  // namespace veltra::https
