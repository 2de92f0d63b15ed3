// The sans-I/O request parser: messages, limits and failure.
#include <gtest/gtest.h>

#include "rtsp/request_parser.h"

namespace veltra::rtsp {
namespace {

// A compact description of what the parser produced, e.g.
// "R:OPTIONS * cseq=1 body=" or "F:1:3" (channel, size) or "X" for a failure.
std::string describe(const PlayerMessage& message) {
  // Headers are looked up here by their lower-case name, and "-" stands for a missing CSeq.
  if (const auto* request = std::get_if<Request>(&message)) {
    return "R:" + request->method + " " + request->url + " cseq=" +
           std::string(request->header("cseq").value_or("-")) + " body=" + request->body;
  }
  // A frame is shown only by its channel and declared size, not by its bytes.
  if (const auto* frame = std::get_if<InterleavedFrame>(&message)) {
    return "F:" + std::to_string(frame->channel) + ":" + std::to_string(frame->size);
  }
  // The only other alternative is a parse failure.
  return "X";
}

// Drains every message that next() can complete from the bytes appended so far.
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

// One append per byte, draining after each. A parser that depended on how input is split would
// give a different list here than parseWhole.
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
  // A frame is "$", a channel byte and a two-byte length. In the surplus case Content-Length 1
  // takes only "x", and "yz" then begins a request line that fails.
  const std::vector<ParseCase> cases = {
      {"request", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", {"R:OPTIONS * cseq=1 body="}},
      {"bare line feeds", "OPTIONS * RTSP/1.0\nCSeq:  2 \n\n", {"R:OPTIONS * cseq=2 body="}},
      {"blank lines before", "\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n", {"R:OPTIONS * cseq=3 body="}},
      {"body", "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 5\r\n\r\nv=0\r\n",
       {"R:ANNOUNCE rtsp://h/a cseq=4 body=v=0\r\n"}},
      {"frames around a request",
       std::string("$\x01\x00\x03", 4) + "abcOPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n" + std::string("$\x00\x00\x00", 4),
       {"F:1:3", "R:OPTIONS * cseq=5 body=", "F:0:0"}},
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
  // Every case must give the same list whether fed whole or byte by byte.
  for (const ParseCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(parseWhole(test.input), test.expected);
    EXPECT_EQ(parseByteByByte(test.input), test.expected);
  }
}

TEST(RequestParser, EnforcesItsLimits) {
  // The first limit bounds the header block and the second the body. head is 29 bytes, so the
  // at-limit case adds "X: ", 28 a's and two line ends for exactly 64 bytes. A body over the limit
  // fails from its Content-Length alone.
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
  // Channel 1, length 0x0100 = 256, then 256 payload bytes: 260 bytes per frame, about 2.6 MB over
  // the loop.
  const std::string frame = std::string("$\x01\x01\x00", 4) + std::string(256, 'r');
  for (int i = 0; i < 10000; ++i) {
    parser.append(frame);
    while (parser.next()) {
    }
    // Drained after each append, the buffer never holds more than one frame.
    ASSERT_LE(parser.buffered(), frame.size());
  }
  // 100000 bytes with no line end exceed the default header bound, so next() reports a failure.
  parser.append(std::string(100000, 'z'));
  EXPECT_TRUE(parser.next().has_value());
  EXPECT_TRUE(parser.failed());
  // Once the parser has failed, further input is dropped rather than buffered.
  parser.append(std::string(100000, 'z'));
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(RequestParser, SkipsFramePayloadsWithoutBufferingThem) {
  RequestParser parser;
  // The frame declares 65535 bytes but only 30000 arrive. The payload is counted off, not kept,
  // and nothing is returned until the frame ends.
  parser.append(std::string("$\x02\xFF\xFF", 4) + std::string(30000, 'p'));
  EXPECT_FALSE(parser.next().has_value());
  EXPECT_EQ(parser.buffered(), 0u) << "an unfinished frame holds no memory";
  EXPECT_FALSE(parser.requestInProgress());
  // 35535 more bytes finish the 65535-byte frame. The request line after it leaves a request in
  // progress until its blank line arrives.
  parser.append(std::string(35535, 'p') + "OPTIONS * RTSP/1.0\r\n");
  EXPECT_EQ(parseAll(parser), std::vector<std::string>{"F:2:65535"});
  EXPECT_TRUE(parser.requestInProgress());
  parser.append("CSeq: 9\r\n\r\n");
  EXPECT_EQ(parseAll(parser), std::vector<std::string>{"R:OPTIONS * cseq=9 body="});
  EXPECT_FALSE(parser.requestInProgress());
}

TEST(RequestParser, KeepsRepeatedHeaders) {
  RequestParser parser;
  // CSeq and cseq name the same header, so values() returns both.
  parser.append("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\ncseq: 2\r\nSession: abc;timeout=60\r\n\r\n");
  const auto message = parser.next();
  ASSERT_TRUE(message);
  const Request& request = std::get<Request>(*message);
  EXPECT_EQ(request.values("CSeq").size(), 2u);
  EXPECT_EQ(request.header("session"), "abc;timeout=60");
  EXPECT_EQ(request.version, "RTSP/1.0");
}

// --- The opening head of a connection ---------------------------------------

// "R:<method> <version>", "I" for interleaved data, "X:<reason>:<http>" for a
// failure, or "-" while the head is incomplete.
std::string describeOpening(const std::optional<OpeningHead>& head) {
  // nullopt means the head is still incomplete.
  if (!head) return "-";
  if (const auto* request = std::get_if<Request>(&*head)) return "R:" + request->method + " " + request->version;
  if (std::holds_alternative<InterleavedStart>(*head)) return "I";
  const auto& failure = std::get<OpeningFailure>(*head);
  // The http flag tells whether the failing head was in HTTP form, which decides the form of the
  // 400 answer the server sends.
  return "X:" + failure.reason + ":" + (failure.http ? "http" : "rtsp");
}

std::string openingOf(std::string_view input, ParserLimits limits = {}) {
  RequestParser parser(limits);
  parser.append(input);
  return describeOpening(parser.openingHead());
}

TEST(RequestParserOpening, TellsTheFirstHeadInRtspOrHttpForm) {
  // Heads are bounded at 64 bytes. An HTTP POST head is reported at once, without waiting for the
  // body its Content-Length announces.
  const ParserLimits limits{64, 16};
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"RTSP request", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "R:OPTIONS RTSP/1.0"},
      {"HTTP/1.1 GET", "GET /cam HTTP/1.1\r\nHost: h\r\n\r\n", "R:GET HTTP/1.1"},
      {"HTTP/1.0 POST with a dummy length", "POST /c HTTP/1.0\r\nContent-Length: 32767\r\n\r\n", "R:POST HTTP/1.0"},
      {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "R:GET HTTP/1.1"},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: h\r\n", "-"},
      {"interleaved frame first", std::string("$\x00\x00\x01x", 5), "I"},
      {"garbage", "\x16\x03\x01\x02hello\r\n", "X:malformed request line:rtsp"},
      {"other protocol", "GET / SIP/2.0\r\n\r\n", "X:malformed request line:http"},
      {"endless HTTP request line", "POST /" + std::string(100, 'a'), "X:request header too large:http"},
      {"HTTP head over the bound", "GET / HTTP/1.1\r\nX: " + std::string(64, 'a') + "\r\n\r\n",
       "X:request header too large:http"},
      {"unfinished HTTP head over the bound", "GET / HTTP/1.1\r\nX: " + std::string(64, 'a'),
       "X:request header too large:http"},
      {"RTSP head over the bound", "OPTIONS * RTSP/1.0\r\nX: " + std::string(64, 'a') + "\r\n\r\n",
       "X:request header too large:rtsp"},
      {"malformed HTTP header line", "GET / HTTP/1.1\r\nno colon\r\n\r\n", "X:malformed header line:http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openingOf(c.input, limits), c.expected);
  }
}

TEST(RequestParserOpening, SameHeadWhenTheBytesArriveOneByOne) {
  const std::string input = "GET /cam HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n";
  RequestParser parser;
  // Every byte but the last leaves the head incomplete; the final line feed ends the blank line.
  for (std::size_t i = 0; i + 1 < input.size(); ++i) {
    parser.append(input.substr(i, 1));
    ASSERT_EQ(describeOpening(parser.openingHead()), "-") << i;
  }
  parser.append(input.substr(input.size() - 1));
  EXPECT_EQ(describeOpening(parser.openingHead()), "R:GET HTTP/1.0");
}

TEST(RequestParserOpening, RtspHeadStaysForNextWhichWaitsForTheBody) {
  RequestParser parser;
  parser.append("SET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nab");
  // The RTSP head is reported as soon as it ends, even though only 2 of the 5 body bytes have
  // arrived.
  EXPECT_EQ(describeOpening(parser.openingHead()), "R:SET_PARAMETER RTSP/1.0");
  // next() still waits for the body. The request comes out once the three missing bytes arrive,
  // followed by the request after them.
  EXPECT_EQ(parseAll(parser), std::vector<std::string>{});
  parser.append("cdeOPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(parseAll(parser),
            (std::vector<std::string>{"R:SET_PARAMETER rtsp://h/a cseq=2 body=abcde", "R:OPTIONS * cseq=3 body="}));
}

TEST(RequestParserOpening, InterleavedStartStaysForNext) {
  RequestParser parser;
  parser.append(std::string("$\x01\x00\x02" "ab", 6));
  // openingHead only recognises the frame, and next() then returns it whole.
  EXPECT_EQ(describeOpening(parser.openingHead()), "I");
  EXPECT_EQ(parseAll(parser), std::vector<std::string>{"F:1:2"});
}

TEST(RequestParserOpening, HandsOverTheBytesAfterAnHttpHeadAndThenReadsRtspAfresh) {
  RequestParser parser;
  // The body's length is a dummy: the head must not wait for it.
  parser.append("POST /cam HTTP/1.0\r\nContent-Length: 32767\r\n\r\nT1BU");
  ASSERT_EQ(describeOpening(parser.openingHead()), "R:POST HTTP/1.0");
  // Bytes after an HTTP head are handed out unparsed, leaving the buffer empty.
  EXPECT_EQ(parser.takeBytesAfterHead(), "T1BU");
  EXPECT_EQ(parser.buffered(), 0u);
  EXPECT_FALSE(parser.failed());

  RequestParser empty;
  empty.append("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(describeOpening(empty.openingHead()), "R:GET HTTP/1.1");
  // With nothing after the head, the hand-over is an empty string.
  EXPECT_EQ(empty.takeBytesAfterHead(), "");
  // The same parser then reads the RTSP that the tunnel carries.
  empty.append("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  // After the hand-over, the parser reads fresh input as RTSP.
  EXPECT_EQ(parseAll(empty), std::vector<std::string>{"R:OPTIONS * cseq=1 body="});
}

TEST(RequestParserOpening, FailureSticks) {
  RequestParser parser;
  parser.append("GET / HTTP/1.1\r\nbad\r\n\r\n");
  ASSERT_EQ(describeOpening(parser.openingHead()), "X:malformed header line:http");
  EXPECT_TRUE(parser.failed());
  // A failed parser drops whatever it had buffered.
  EXPECT_EQ(parser.buffered(), 0u);
  parser.append("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  // Input after a failure is ignored: there is no head and no message.
  EXPECT_EQ(describeOpening(parser.openingHead()), "-");
  EXPECT_FALSE(parser.next());
}

}  // namespace
}  // namespace veltra::rtsp
