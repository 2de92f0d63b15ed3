/*
 * Turns a Response into RTSP/1.0 wire text: a status line with a reason phrase from a fixed table,
 * the headers in their stored order, a computed Content-Length, a blank line, then the body.
 */
#include "rtsp/response.h"

namespace veltra::rtsp {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "RTSP Version Not Supported";
    // Any status outside the table still gets a phrase, so the status line stays well-formed.
    default: return "Unknown";
  }
}

std::string serializeResponse(const Response& response) {
  std::string text = "RTSP/1.0 ";
  text += std::to_string(response.status);
  text += ' ';
  text += reasonPhrase(response.status);
  text += "\r\n";
  for (const Header& header : response.headers) {
    text += header.name;
    text += ": ";
    text += header.value;
    text += "\r\n";
  }
  // Example: a 5-byte body adds "Content-Length: 5"; an empty body adds no such line.
  if (!response.body.empty()) {
    text += "Content-Length: ";
    text += std::to_string(response.body.size());
    text += "\r\n";
  }
  text += "\r\n";
  text += response.body;
  return text;
}

}  // namespace veltra::rtsp
