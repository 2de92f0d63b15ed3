// Reading a reply from its bytes: the steps the client takes on the
// connection, without one.
#include "https/reply.h"

#include <gtest/gtest.h>

#include "https/test_server.h"

namespace veltra::https {
namespace {

// Flattens the headers to "name=value;" in order, so one string comparison checks names, values
// and their order together.
std::string headers(const Response& response) {
  std::string text;
  for (const Header& header : response.headers) text += header.name + "=" + header.value + ";";
  return text;
}

// readReply gets every byte the connection would yield. Interim 1xx replies are skipped and the
// final one kept. The chunks "ab" and "c" are joined. With no length, the body runs to the end of
// the bytes. A gzip body is decoded and both its Content-Encoding and Content-Length are dropped,
// leaving only X-A=1. A 302 without Location is not a redirect.
TEST(ReadReply, TurnsTheFinalReplyIntoAResponse) {
  const std::string gzipped = testsupport::gzipCompress("{\"a\":1}");
  const struct {
    const char* name;
    std::string bytes;
    std::string statusText, headers, body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "200 OK", "Content-Length=2;", "{}"},
      {"interim replies skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
       "404 Not Found", "Content-Length=3;", "no!"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", "200 OK",
       "Transfer-Encoding=chunked;", "abc"},
      {"body to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nto the end", "200 OK", "", "to the end"},
      {"gzip decoded, its headers dropped",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nX-A: 1\r\nContent-Length: " + std::to_string(gzipped.size()) +
           "\r\n\r\n" + gzipped,
       "200 OK", "X-A=1;", "{\"a\":1}"},
      {"redirect status without Location", "HTTP/1.1 302 Found\r\nContent-Length: 1\r\n\r\nx", "302 Found",
       "Content-Length=1;", "x"},
  };
  for (const auto& c : cases) {
    const Result<ReadReply> reply = readReply(c.bytes);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().message();
    // None of these cases is a redirect, including the 302 that lacks a Location.
    EXPECT_FALSE(reply->redirect) << c.name;
    EXPECT_EQ(reply->response.statusText, c.statusText) << c.name;
    EXPECT_EQ(headers(reply->response), c.headers) << c.name;
    ASSERT_TRUE(reply->response.body.ok()) << c.name << ": " << reply->response.body.error().message();
    EXPECT_EQ(*reply->response.body, c.body) << c.name;
  }
}

TEST(ReadReply, RedirectsCarryTheirLocation) {
  const Result<ReadReply> reply = readReply("HTTP/1.1 303 See Other\r\nLocation: /next?a=1\r\n\r\n");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->redirect, "/next?a=1");
  EXPECT_EQ(reply->response.status, 303u);
}

// Faults in the head fail the whole Result. Faults in the body leave the Result ok and put the
// error in response.body. The messages are checked by prefix with rfind(text, 0) == 0. The
// 70,000-byte field exceeds the 64 KiB head limit.
TEST(ReadReply, FaultsOfTheHeadAndOfTheBody) {
  const struct {
    const char* name;
    std::string bytes;
    std::string headError, bodyError;  // one of them is expected
  } cases[] = {
      {"nothing", "", "reading the reply header: ", ""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", "reading the reply header: ", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "reading the reply header: ", ""},
      {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "reading the reply header: header limit exceeded", ""},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", "reading body: partial message"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", "reading body: "},
      {"damaged gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot gzip", "", "reading body: "},
  };
  for (const auto& c : cases) {
    const Result<ReadReply> reply = readReply(c.bytes);
    if (!c.headError.empty()) {
      // On an unexpected success, the status text shows what was read instead.
      ASSERT_FALSE(reply.ok()) << c.name << " gave status " << reply->response.statusText;
      EXPECT_EQ(reply.error().message().rfind(c.headError, 0), 0u) << c.name << ": " << reply.error().message();
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().message();
    ASSERT_FALSE(reply->response.body.ok()) << c.name;
    EXPECT_EQ(reply->response.body.error().message().rfind(c.bodyError, 0), 0u)
        << c.name << ": " << reply->response.body.error().message();
  }
}

}  // namespace
}  // namespace veltra::https
