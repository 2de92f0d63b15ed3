// What the client makes of the bytes of a reply, apart from the connection:
// the parser's limits, the handed-over Response, redirects and gzip bodies.
// The client runs these steps on a TLS connection; readReply() runs them on
// bytes in memory, for tests and fuzzing.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "https/client.h"

namespace veltra::https {

using ReplyParser = boost::beast::http::response_parser<boost::beast::http::string_body>;
using ReplyHead = boost::beast::http::response_header<>;

inline constexpr std::uint32_t maxReplyHeadSize = 64 * 1024;

// Sets the client's limits on a parser for the next reply head.
void limitReplyParser(ReplyParser& parser);

// 1xx replies other than 101 announce the real reply, which follows.
bool isInterimStatus(unsigned status);

// The reply as handed over, from its final head; the body is read later.
Response replyFromHeader(const ReplyHead& head);

// The Location of a redirect (301, 302, 303, 307, 308). A redirect status
// without a Location is an ordinary reply.
std::optional<std::string> redirectLocation(const ReplyHead& head);

// The request that follows a redirect: 301, 302 and 303 turn anything but
// GET and HEAD into a GET without body; 307 and 308 repeat method and body.
Result<Request> redirectedRequest(const Request& previous, unsigned status, std::string_view location);

// The body as the reader must see it: gzip-coded bytes are decompressed and
// the headers that described the coded form are dropped.
void decodeContent(Response& response);

struct ReadReply {
  Response response;                    // body read and decoded unless redirected
  std::optional<std::string> redirect;  // the Location of a redirect
};

// The reply whose bytes are `bytes`, the connection ending after them:
// interim replies skipped, the final head read (a failure here is the
// error), then either the redirect or the body up to its end.
Result<ReadReply> readReply(std::string_view bytes);

}  // namespace veltra::https
