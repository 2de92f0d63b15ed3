// The frame reader and writer and the handshake pieces, without sockets.
// Faults, close codes and the wire behaviour are covered over real TLS in
// client_test.cpp; here: byte boundaries, length forms and size bounds.
#include <gtest/gtest.h>

#include "websocket/frame.h"
#include "websocket/handshake.h"
#include "wsserver/ws_server.h"

namespace veltra::websocket {
namespace {

using Kind = FrameEvent::Kind;
namespace op = wsserver::opcode;

// Pulls every event the reader has ready, stopping at the first empty result, which means the
// reader needs more bytes or has stopped.
std::vector<FrameEvent> drain(FrameReader& reader) {
  std::vector<FrameEvent> events;
  while (auto event = reader.next()) events.push_back(std::move(*event));
  return events;
}

// Feeds the wire in pieces of chunk bytes and drains after each piece, so events arrive in wire
// order however the bytes are split. substr clamps the last piece, so it may be shorter. chunk
// must be nonzero, or offset never advances. The default bound of 1 << 20 (1048576 bytes) is above
// the 70000-byte frame used below.
std::vector<FrameEvent> readAll(std::string_view wire, std::size_t chunk, std::size_t maxMessage = 1 << 20) {
  FrameReader reader(maxMessage);
  std::vector<FrameEvent> events;
  for (std::size_t offset = 0; offset < wire.size(); offset += chunk) {
    reader.feed(asBytes(wire.substr(offset, chunk)));
    for (auto& event : drain(reader)) events.push_back(std::move(event));
  }
  return events;
}

TEST(FrameReader, SameEventsWhateverTheChunkSize) {
  // 70000 is above 65535, so the frame needs the 64-bit length form; 300 is above 125, so the
  // medium frame needs the 16-bit form.
  const std::string big(70000, 'b');  // 64-bit length form
  const std::string medium(300, 'm');  // 16-bit length form
  std::string wire;
  wire += wsserver::encodeFrame(op::text, "hel", false);
  // The ping comes after the first fragment of "hello", so it must be delivered on its own and
  // must not interrupt the message being joined.
  wire += wsserver::encodeFrame(op::ping, "p1");  // control frame between fragments
  wire += wsserver::encodeFrame(op::continuation, "", false);
  wire += wsserver::encodeFrame(op::continuation, "lo");
  wire += wsserver::encodeFrame(op::binary, medium);
  wire += wsserver::encodeFrame(op::binary, big);
  wire += wsserver::encodeFrame(op::text, "");
  wire += wsserver::encodeFrame(op::pong, "");
  wire += wsserver::encodeFrame(op::close, wsserver::closePayload(1000, "bye"));
  // Once the close frame is read the reader stops, so this frame must yield no event.
  wire += wsserver::encodeFrame(op::text, "after close");  // never read

  // With chunk 1 every header byte arrives separately; the last chunk value puts the whole wire in
  // one feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, wire.size()}) {
    SCOPED_TRACE(chunk);
    const auto events = readAll(wire, chunk);
    // Ten frames make seven events: ping, "hello" joined from three fragments (the middle one
    // empty), medium, big, the empty text, pong and close. The ping comes first because control
    // frames are reported at once while the fragments are held.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].kind, Kind::Ping);
    EXPECT_EQ(events[0].payload, "p1");
    EXPECT_EQ(events[1].kind, Kind::Message);
    EXPECT_EQ(events[1].messageType, Opcode::Text);
    EXPECT_EQ(events[1].payload, "hello");
    EXPECT_EQ(events[2].messageType, Opcode::Binary);
    EXPECT_EQ(events[2].payload, medium);
    EXPECT_EQ(events[3].payload, big);
    // An empty text frame still makes a Message event, with an empty payload.
    EXPECT_EQ(events[4].kind, Kind::Message);
    EXPECT_EQ(events[4].payload, "");
    EXPECT_EQ(events[5].kind, Kind::Pong);
    EXPECT_EQ(events[6].kind, Kind::Close);
    EXPECT_EQ(events[6].closeCode, 1000);
    EXPECT_EQ(events[6].payload, "bye");
  }
}

// Only the first two bytes are fed. The reserved bit set through the 0x40 argument is visible
// there, so the fault must come without the length or the payload. After the fault the reader is
// stopped and ignores a later well-formed frame.
TEST(FrameReader, FaultsShowBeforeTheRestOfTheHeaderArrives) {
  FrameReader reader(1000);
  const std::string frame = wsserver::encodeFrame(op::text, "x", true, 0x40);
  reader.feed(asBytes(std::string_view(frame).substr(0, 2)));
  auto event = reader.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::ProtocolFault);
  EXPECT_EQ(event->faults, "RSV1 set");
  EXPECT_TRUE(reader.stopped());
  reader.feed(asBytes(wsserver::encodeFrame(op::text, "more")));
  EXPECT_FALSE(reader.next());
}

// With a bound of 100 the sum over all fragments counts: 60 + 40 = 100 passes and 60 + 41 = 101
// fails. The last two cases carry no payload at all, so MessageTooBig must be decided from the
// announced length alone.
TEST(FrameReader, MessageSizeBoundCountsAllFragmentsBeforeKeepingPayload) {
  struct Case {
    const char* name;
    std::string wire;
    bool tooBig;
  };
  std::string lengthOnly64 = "\x82\x7F\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF";  // 2^63-1, no payload
  std::string highBit64 = "\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
  const Case cases[] = {
      {"exactly at the bound", wsserver::encodeFrame(op::binary, std::string(100, 'a')), false},
      {"one byte over", wsserver::encodeFrame(op::binary, std::string(101, 'a')), true},
      {"fragments at the bound",
       wsserver::encodeFrame(op::binary, std::string(60, 'a'), false) +
           wsserver::encodeFrame(op::continuation, std::string(40, 'a')),
       false},
      {"fragments over the bound",
       wsserver::encodeFrame(op::binary, std::string(60, 'a'), false) +
           wsserver::encodeFrame(op::continuation, std::string(41, 'a')),
       true},
      {"a huge announced length", lengthOnly64, true},
      {"a length with the top bit set", highBit64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is fed in one piece. There is exactly one event per case, so a too-big message
    // yields a single MessageTooBig and nothing after it.
    const auto events = readAll(c.wire, c.wire.size(), 100);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.tooBig ? Kind::MessageTooBig : Kind::Message);
  }
}

// Two messages of 80 bytes under a bound of 100 must both pass. If the count carried over from the
// first message, the second would reach 160 and be refused. Chunks of 7 bytes split headers and
// payloads at odd places.
TEST(FrameReader, PreviousMessageDoesNotCountTowardsTheNext) {
  const std::string wire = wsserver::encodeFrame(op::binary, std::string(80, 'a')) +
                           wsserver::encodeFrame(op::binary, std::string(80, 'b'));
  const auto events = readAll(wire, 7, 100);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, std::string(80, 'b'));
}

TEST(ClientFrame, LengthFormsAndMasking) {
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  // The sizes sit on the length-form edges: 125 is the last 7-bit length, 126 the first 16-bit,
  // 65535 the last 16-bit and 65536 the first 64-bit.
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'z');
    std::string wire;
    appendClientFrame(wire, Opcode::Binary, true, payload, mask);
    const std::size_t lengthBytes = size <= 125 ? 0 : size <= 65535 ? 2 : 8;
    // The frame is two header bytes, then the extended length, then four mask bytes, then the
    // payload. For example, size 126 gives 2 + 2 + 4 + 126 = 134.
    ASSERT_EQ(wire.size(), 2 + lengthBytes + 4 + size);
    EXPECT_EQ(static_cast<std::uint8_t>(wire[0]), 0x82);
    // The mask bit in the second byte must be set on every client frame.
    EXPECT_EQ(static_cast<std::uint8_t>(wire[1]) & 0x80, 0x80);
    std::string unmasked = wire.substr(2 + lengthBytes + 4);
    // XOR with the same four mask bytes, cycling by index mod 4, undoes the masking.
    for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= static_cast<char>(mask[i % 4]);
    EXPECT_EQ(unmasked, payload);
  }
}

TEST(ClientFrame, ClosePayloadCarriesCodeAndCutsAt125Bytes) {
  // closeNoStatus gives an empty payload, dropping the reason.
  EXPECT_EQ(closePayload(closeNoStatus, "ignored"), "");
  EXPECT_EQ(closePayload(1002, "x"), std::string("\x03\xEA", 2) + "x");
  // A 200-byte reason is cut so that the two code bytes plus the reason total 125.
  EXPECT_EQ(closePayload(1002, std::string(200, 'r')).size(), 125u);
}

TEST(Handshake, AcceptValueOfTheRfcExample) {
  // A fixed key must produce this exact accept value.
  EXPECT_EQ(expectedAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Port 0 marks texts that must be refused. A missing port, or an empty one after ':', means 443. A
// bare IPv6 address needs brackets. A port must be numeric and between 1 and 65535, so 70000 and 0
// fail. An unclosed bracket, text after ']' and the empty text fail too.
TEST(Handshake, HostTexts) {
  struct Case {
    const char* text;
    const char* name;
    int port;  // 0: an error
  };
  const Case cases[] = {
      {"live.example.net", "live.example.net", 443},
      {"live.example.net:8443", "live.example.net", 8443},
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"[::1]:8443", "::1", 8443},
      {"[::1]", "::1", 443},
      {"live.example.net:", "live.example.net", 443},
      {"::1", "", 0},
      {"host:https", "", 0},
      {"host:70000", "", 0},
      {"host:0", "", 0},
      {"[::1", "", 0},
      {"[::1]x", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseHostText(c.text);
    ASSERT_EQ(parsed.ok(), c.port != 0);
    if (!parsed) continue;
    // hostText keeps the input unchanged, brackets and port included.
    EXPECT_EQ(parsed->hostText, c.text);
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// The status must be 101. Upgrade and Connection tokens match in any letter case, inside comma
// lists and across repeated fields, but only as whole tokens, so "websockets" fails. Every failure
// carries the same message.
TEST(Handshake, AnswerChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", true},
      {"tokens in any case and in lists",
       "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n" + accept + "\r\n", true},
      {"token in a second field",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n" + accept + "\r\n",
       true},
      {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", false},
      {"token only as a prefix", "HTTP/1.1 101 OK\r\nUpgrade: websockets\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       false},
      {"not an HTTP answer", "SSH-2.0-x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status checked = checkUpgradeAnswer(c.head, key);
    EXPECT_EQ(checked.ok(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "websocket: bad handshake");
    }
  }
}

}  // namespace
}  // namespace veltra::websocket
