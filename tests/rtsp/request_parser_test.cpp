// The sans-I/O request parser: messages, limits and failure.
#include <gtest/gtest.h>

#include "rtsp/request_parser.h"

namespace veltra::rtsp {
namespace {

// A compact description of what the parser produced, e.g.
// "R:OPTIONS * cseq=1 body=" or "F:1:abc" or "X" for a failure.
std::string describe(const PlayerMessage& message) {
  if (const auto* request = std::get_if<Request>(&message)) {
    return "R:" + request->method + " " + request->url + " cseq=" +
           std::string(request->header("cseq").value_or("-")) + " body=" + request->body;
  }
  if (const auto* frame = std::get_if<InterleavedFrame>(&message)) {
    return "F:" + std::to_string(frame->channel) + ":" + std::string(asText(frame->payload));
  }
  return "X";
}

std::vector<std::string> parseAll(RequestParser& parser) {
  std::vector<std::string> out;
  while (auto message = parser.next()) out.push_back(describe(*message));
  return out;
}

std::vector<std::string> parseWhole(std::string_view input, ParserLimits limits = {}) {
  RequestParser parser(limits);
  parser.append(input);
  return parseAll(parser);
}

std::vector<std::string> parseByteByByte(std::string_view input, ParserLimits limits = {}) {
  RequestParser parser(limits);
  std::vector<std::string> out;
  for (char c : input) {
    parser.append(std::string_view(&c, 1));
    for (auto& message : parseAll(parser)) out.push_back(std::move(message));
  }
  return out;
}

struct ParseCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

TEST(RequestParser, ParsesMessagesHoweverTheBytesArrive) {
  const std::vector<ParseCase> cases = {
      {"request", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", {"R:OPTIONS * cseq=1 body="}},
      {"bare line feeds", "OPTIONS * RTSP/1.0\nCSeq:  2 \n\n", {"R:OPTIONS * cseq=2 body="}},
      {"blank lines before", "\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n", {"R:OPTIONS * cseq=3 body="}},
      {"body", "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 5\r\n\r\nv=0\r\n",
       {"R:ANNOUNCE rtsp://h/a cseq=4 body=v=0\r\n"}},
      {"frames around a request",
       std::string("$\x01\x00\x03", 4) + "abcOPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n" + std::string("$\x00\x00\x00", 4),
       {"F:1:abc", "R:OPTIONS * cseq=5 body=", "F:0:"}},
      {"pipelined", "OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\nGET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 7\r\n\r\n",
       {"R:OPTIONS * cseq=6 body=", "R:GET_PARAMETER rtsp://h/a cseq=7 body="}},
      {"surplus body bytes are a new message", "OPTIONS * RTSP/1.0\r\nContent-Length: 1\r\n\r\nxyz\r\n\r\n",
       {"R:OPTIONS * cseq=- body=x", "X"}},
      {"garbage", std::string("\x16\x03\x01\x00\x05hello\r\n", 12), {"X"}},
      {"http request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {"X"}},
      {"missing url", "OPTIONS  RTSP/1.0\r\n\r\n", {"X"}},
      {"header without colon", "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n", {"X"}},
      {"bad content length", "OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n", {"X"}},
      {"conflicting content lengths", "OPTIONS * RTSP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {"X"}},
      {"nothing after a failure", "BAD\r\nOPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", {"X"}},
  };
  for (const ParseCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(parseWhole(test.input), test.expected);
    EXPECT_EQ(parseByteByByte(test.input), test.expected);
  }
}

TEST(RequestParser, EnforcesItsLimits) {
  const ParserLimits limits{64, 16};
  const std::string head = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
  const std::vector<ParseCase> cases = {
      {"header block at the limit", head + "X: " + std::string(64 - head.size() - 7, 'a') + "\r\n\r\n",
       {"R:OPTIONS * cseq=1 body="}},
      {"header block over the limit", head + "X: " + std::string(64, 'a') + "\r\n\r\n", {"X"}},
      {"unfinished header block", head + "X: " + std::string(100, 'a'), {"X"}},
      {"endless request line", "OPTIONS " + std::string(100, 'a'), {"X"}},
      {"body at the limit", head + "Content-Length: 16\r\n\r\n" + std::string(16, 'b'),
       {"R:OPTIONS * cseq=1 body=" + std::string(16, 'b')}},
      {"body over the limit, refused before it arrives", head + "Content-Length: 17\r\n\r\n", {"X"}},
  };
  for (const ParseCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(parseWhole(test.input, limits), test.expected);
    EXPECT_EQ(parseByteByByte(test.input, limits), test.expected);
  }
}

TEST(RequestParser, MemoryStaysBoundedOnEndlessInput) {
  RequestParser parser;
  const std::string frame = std::string("$\x01\x01\x00", 4) + std::string(256, 'r');
  for (int i = 0; i < 10000; ++i) {
    parser.append(frame);
    while (parser.next()) {
    }
    ASSERT_LE(parser.buffered(), frame.size());
  }
  parser.append(std::string(100000, 'z'));
  EXPECT_TRUE(parser.next().has_value());
  EXPECT_TRUE(parser.failed());
  parser.append(std::string(100000, 'z'));
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(RequestParser, KeepsRepeatedHeaders) {
  RequestParser parser;
  parser.append("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\ncseq: 2\r\nSession: abc;timeout=60\r\n\r\n");
  const auto message = parser.next();
  ASSERT_TRUE(message);
  const Request& request = std::get<Request>(*message);
  EXPECT_EQ(request.values("CSeq").size(), 2u);
  EXPECT_EQ(request.header("session"), "abc;timeout=60");
  EXPECT_EQ(request.version, "RTSP/1.0");
}

}  // namespace
}  // namespace veltra::rtsp
