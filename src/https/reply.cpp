/*
 * Turns the raw bytes of an HTTP reply into a Response with a Beast parser. readReply() gives each
 * head a fresh limited parser and skips 1xx interim heads. It then copies the final head and stops
 * at a redirect Location; otherwise it reads the body to the end of input and gunzips it when it
 * is gzip-coded. Heads and bodies go through the same feed() loop, which leaves unconsumed bytes
 * in `rest` for the next parser.
 */
#include "https/reply.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

#include "https/gzip.h"

namespace veltra::https {
namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

// Feeds `rest` to `parser` until it wants no more for now (the head is done,
// or the message is) or has seen all of it; consumed bytes leave `rest`.
boost::system::error_code feed(ReplyParser& parser, std::string_view& rest) {
  boost::system::error_code ec;
  while (!rest.empty() && !parser.is_done()) {
    const bool headWasDone = parser.is_header_done();
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    // need_more, or no error with nothing consumed, means the parser cannot progress on these
    // bytes; returning avoids spinning, and the caller decides whether input has ended.
    if (ec == http::error::need_more || (!ec && used == 0)) return {};
    if (ec) return ec;
    // Stopping once the head completes lets the caller look at the status first: an interim head
    // is followed by a new parser on the remaining bytes, and a redirect's body is never read.
    if (!headWasDone && parser.is_header_done()) return {};
  }
  return {};
}

// The connection has ended: whatever the parser still waits for is missing.
boost::system::error_code endOfInput(ReplyParser& parser) {
  // Not a single byte parsed means the connection closed before any reply began.
  if (!parser.got_some()) return http::error::end_of_stream;
  boost::system::error_code ec;
  // For a body that runs until the connection closes this completes the message; an unfinished
  // head or length-delimited body yields an error instead.
  if (!parser.is_done()) parser.put_eof(ec);
  return ec;
}

Result<std::string> readBody(ReplyParser& parser, std::string_view& rest) {
  // Eager parsing keeps put() going through body bytes instead of returning after each parsed
  // element.
  parser.eager(true);
  auto ec = feed(parser, rest);
  if (!ec) ec = endOfInput(parser);
  if (ec) return Error("reading body: " + ec.message());
  return parser.release().body();
}

}  // namespace

void limitReplyParser(ReplyParser& parser) {
  parser.header_limit(maxReplyHeadSize);
  parser.body_limit(maxBodySize);
}

// 100 and 103 are skipped; 101 and 200 end the loop in readReply().
bool isInterimStatus(unsigned status) { return status >= 100 && status < 200 && status != 101; }

Response replyFromHeader(const ReplyHead& head) {
  Response response;
  response.status = head.result_int();
  // E.g. "404 Not Found", or just "404" when the reason phrase is empty.
  response.statusText = std::to_string(response.status);
  if (!head.reason().empty()) response.statusText += " " + std::string(head.reason());
  for (const auto& field : head) {
    response.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  return response;
}

std::optional<std::string> redirectLocation(const ReplyHead& head) {
  switch (head.result_int()) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      break;
    default:
      return std::nullopt;
  }
  // A missing or empty Location leaves the 3xx reply to be read like any other.
  const auto location = head[http::field::location];
  if (location.empty()) return std::nullopt;
  return std::string(location);
}

Result<Request> redirectedRequest(const Request& previous, unsigned status, std::string_view location) {
  auto target = resolveReference(previous.url, location);
  if (!target) return target.error().wrapped("invalid redirect address: ");
  Request next = previous;
  next.url = std::move(target).value();
  // E.g. a POST answered by 303 becomes a GET without body or Content-Type; answered by 307 it is
  // repeated as is.
  const bool keepsMethod = status == 307 || status == 308 || previous.method == "GET" || previous.method == "HEAD";
  if (!keepsMethod) {
    next.method = "GET";
    next.body.reset();
    std::erase_if(next.headers, [](const Header& header) { return iequals(header.name, "Content-Type"); });
  }
  return next;
}

void decodeContent(Response& response) {
  // Only a Content-Encoding equal to "gzip", ignoring case, is decoded; a failed body read or any
  // other value leaves the response untouched.
  if (!response.body.ok() || !iequals(response.header("Content-Encoding"), "gzip")) return;
  auto plain = gunzip(response.body.value(), maxBodySize);
  response.body = plain ? Result<std::string>(std::move(plain).value()) : plain.error().wrapped("reading body: ");
  // Both headers go even when gunzip failed, since they described the coded bytes.
  std::erase_if(response.headers, [](const Header& header) {
    return iequals(header.name, "Content-Encoding") || iequals(header.name, "Content-Length");
  });
}

Result<ReadReply> readReply(std::string_view bytes) {
  std::string_view rest = bytes;
  std::optional<ReplyParser> parser;
  do {
    // Each head needs a new parser with its limits set again.
    parser.emplace();
    limitReplyParser(*parser);
    auto ec = feed(*parser, rest);
    // The head was not finished when the bytes ran out, so input ended inside it.
    if (!ec && !parser->is_header_done()) ec = endOfInput(*parser);
    if (ec) return Error("reading the reply header: " + ec.message());
  } while (isInterimStatus(parser->get().result_int()));

  ReadReply reply{replyFromHeader(parser->get().base()), redirectLocation(parser->get().base())};
  // A redirect's body is neither read nor decoded.
  if (reply.redirect) return reply;
  reply.response.body = readBody(*parser, rest);
  decodeContent(reply.response);
  return reply;
}

}  // namespace veltra::https
