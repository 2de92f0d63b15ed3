// RTSP responses as the server writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtsp/request_parser.h"

namespace veltra::rtsp {

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  Response& set(std::string name, std::string value) {
    headers.push_back(Header{std::move(name), std::move(value)});
    return *this;
  }
};

// "OK", "Not Found", ... for the statuses this server sends.
std::string_view reasonPhrase(int status);

// Status line, headers in order, Content-Length when there is a body, blank
// line, body.
std::string serializeResponse(const Response& response);

}  // namespace veltra::rtsp
