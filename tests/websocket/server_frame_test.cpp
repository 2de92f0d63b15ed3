// The server's side of the framing: reading the masked frames a client
// sends, and the unmasked frames a server sends.
#include <gtest/gtest.h>

#include "websocket/frame.h"
#include "wsserver/ws_server.h"

namespace veltra::websocket {
namespace {

using Kind = FrameEvent::Kind;
namespace op = wsserver::opcode;

// A fixed mask keeps the frames reproducible; the hand-built hugeLength frame below appends the
// same four bytes.
constexpr std::array<std::uint8_t, 4> mask{0x37, 0xFA, 0x21, 0x3D};

// A frame as a client sends it: masked.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true, std::uint8_t rsv = 0) {
  // Passing the mask makes encodeFrame produce a masked frame, as a client must send.
  return wsserver::encodeFrame(opcode, payload, fin, rsv, mask);
}

std::vector<FrameEvent> readClient(std::string_view wire, std::size_t chunk, std::size_t maxMessage = 1 << 20) {
  // FrameSender::Client makes the reader demand masked frames and unmask them; the chunk loop
  // otherwise matches readAll.
  FrameReader reader(maxMessage, FrameSender::Client);
  std::vector<FrameEvent> events;
  for (std::size_t offset = 0; offset < wire.size(); offset += chunk) {
    reader.feed(asBytes(wire.substr(offset, chunk)));
    while (auto event = reader.next()) events.push_back(std::move(*event));
  }
  return events;
}

// "message:<payload>", "ping:<payload>", "pong:<payload>",
// "close:<code>:<reason>", "fault:<faults>" or "too big".
std::string describe(const FrameEvent& event) {
  // One string per event lets a whole sequence be compared with a single EXPECT_EQ and printed
  // readably on failure. messageType is left out, so only payloads are compared.
  switch (event.kind) {
    case Kind::Message: return "message:" + event.payload;
    case Kind::Ping: return "ping:" + event.payload;
    case Kind::Pong: return "pong:" + event.payload;
    case Kind::Close: return "close:" + std::to_string(event.closeCode) + ":" + event.payload;
    case Kind::ProtocolFault: return "fault:" + event.faults;
    case Kind::MessageTooBig: return "too big";
  }
  // Reached only for a kind outside the listed enumerators.
  return "?";
}

std::vector<std::string> describeAll(std::string_view wire, std::size_t chunk, std::size_t maxMessage = 1 << 20) {
  std::vector<std::string> described;
  for (const FrameEvent& event : readClient(wire, chunk, maxMessage)) described.push_back(describe(event));
  return described;
}

TEST(ClientFrameReader, UnmasksAndJoinsWhateverTheChunkSize) {
  // Four prefix bytes plus 0x110 = 272 filler bytes make 276 bytes, above 125, so the frame uses
  // the 16-bit length form.
  const std::string interleaved = std::string("$\x00\x01\x10", 4) + std::string(0x110, 'r');  // 16-bit length
  const std::string big(70000, 'b');                                                             // 64-bit length
  std::string wire;
  wire += clientFrame(op::binary, "OPTIONS * RTSP/1.0\r\n", false);
  wire += clientFrame(op::ping, "p1");  // control frame between fragments
  wire += clientFrame(op::continuation, "", false);
  wire += clientFrame(op::continuation, "CSeq: 1\r\n\r\n");
  wire += clientFrame(op::binary, interleaved);
  wire += clientFrame(op::binary, big);
  wire += clientFrame(op::pong, "p2");
  wire += clientFrame(op::close, wsserver::closePayload(1001, "bye"));
  wire += clientFrame(op::binary, "after close");  // never read

  // Nine frames make six events. The ping comes before the joined message because it is delivered
  // while the fragments are held; nothing is read after the close.
  const std::vector<std::string> expected = {
      "ping:p1", "message:OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "message:" + interleaved, "message:" + big,
      "pong:p2", "close:1001:bye"};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, wire.size()}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(describeAll(wire, chunk), expected);
  }
}

TEST(ClientFrameReader, FaultsAndBounds) {
  // encodeFrame without a mask argument gives an unmasked frame, which a client-side reader must
  // refuse.
  const std::string unmasked = wsserver::encodeFrame(op::binary, "data");
  // Announces 2^63-1 bytes and sends none: refused before any payload.
  const std::string hugeLength = std::string("\x82\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10) +
                                 std::string(reinterpret_cast<const char*>(mask.data()), 4);
  // Each expected list ends at the first fault, so a fault also ends reading: the good frame
  // before an unmasked one is still delivered, and nothing follows the fault.
  const struct {
    const char* name;
    std::string wire;
    std::vector<std::string> expected;
  } cases[] = {
      {"unmasked frame", unmasked, {"fault:bad MASK"}},
      {"unmasked after a good frame", clientFrame(op::binary, "ok") + unmasked, {"message:ok", "fault:bad MASK"}},
      {"unmasked control frame", wsserver::encodeFrame(op::ping, ""), {"fault:bad MASK"}},
      {"reserved bit", clientFrame(op::binary, "x", true, 0x40), {"fault:RSV1 set"}},
      {"unknown opcode", clientFrame(0x3, "x"), {"fault:bad opcode 3"}},
      {"control frame over 125 bytes", clientFrame(op::ping, std::string(126, 'p')), {"fault:len > 125 for control"}},
      {"fragmented control frame", clientFrame(op::ping, "p", false), {"fault:FIN not set on control"}},
      {"continuation without a message", clientFrame(op::continuation, "x"), {"fault:continuation after FIN"}},
      {"new message inside a fragmented one", clientFrame(op::binary, "a", false) + clientFrame(op::binary, "b"),
       {"fault:data before FIN"}},
      {"close with a code no peer may send", clientFrame(op::close, wsserver::closePayload(1005, "")),
       {"fault:bad close code 1005"}},
      {"close with an unassigned code", clientFrame(op::close, wsserver::closePayload(2999, "")),
       {"fault:bad close code 2999"}},
      {"close without a code", clientFrame(op::close, ""), {"close:1005:"}},
      {"message at the bound", clientFrame(op::binary, std::string(100, 'a')), {"message:" + std::string(100, 'a')}},
      {"message over the bound", clientFrame(op::binary, std::string(101, 'a')), {"too big"}},
      {"fragments over the bound", clientFrame(op::binary, std::string(60, 'a'), false) +
                                       clientFrame(op::continuation, std::string(41, 'a')),
       {"too big"}},
      {"huge announced length", hugeLength, {"too big"}},
  };
  // Every case runs with the whole wire in one feed and with one byte per feed, under a bound of
  // 100; the events must be the same either way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeAll(c.wire, c.wire.size(), 100), c.expected);
    EXPECT_EQ(describeAll(c.wire, 1, 100), c.expected);
  }
}

TEST(ServerFrame, HeaderLengthFormsReadBackByAClient) {
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    // The header is 2 bytes up to 125, 4 up to 65535 and 10 beyond, with no mask key.
    const FrameHeader header = serverFrameHeader(Opcode::Binary, size);
    EXPECT_EQ(header.size, size <= 125 ? 2u : size <= 65535 ? 4u : 10u);
    const std::string payload(size, 'z');
    // A reader built with only a bound reads unmasked frames, as it would on the client side of a
    // connection.
    FrameReader client(1 << 20);  // reads server frames: unmasked
    // Header and payload are fed separately, so the reader must wait for the payload once it has
    // the header.
    client.feed(header.span());
    client.feed(asBytes(payload));
    const auto event = client.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, Kind::Message);
    EXPECT_EQ(event->messageType, Opcode::Binary);
    EXPECT_EQ(event->payload, payload);
  }
}

TEST(ServerFrame, PongAndCloseAnswers) {
  std::string wire;
  appendServerFrame(wire, Opcode::Pong, "p1");
  appendServerFrame(wire, Opcode::Close, closePayload(closeProtocolError, ""));
  // Eight bytes in all: two frames, each a two-byte header with no masking key followed by a
  // two-byte payload.
  EXPECT_EQ(wire, std::string("\x8A\x02p1\x88\x02\x03\xEA", 8));
  FrameReader client(100);
  client.feed(asBytes(wire));
  std::vector<std::string> events;
  while (auto event = client.next()) events.push_back(describe(*event));
  // A close payload of just the code reads back as code 1002 with an empty reason.
  EXPECT_EQ(events, (std::vector<std::string>{"pong:p1", "close:1002:"}));
}

}  // namespace
}  // namespace veltra::websocket
