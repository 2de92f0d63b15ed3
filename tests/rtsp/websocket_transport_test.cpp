// RTSP in a WebSocket on the server's side: the player's frames in, RTSP
// bytes and control answers out.
#include <gtest/gtest.h>

#include "rtsp/websocket_transport.h"

namespace veltra::rtsp {
namespace {

namespace ws = websocket;

// Builds one client-to-server frame masked with a fixed four-byte key, as every client frame must
// be masked; passing fin false starts or continues a fragmented message.
std::string clientFrame(ws::Opcode opcode, std::string_view payload, bool fin = true) {
  std::string frame;
  ws::appendClientFrame(frame, opcode, fin, payload, {0x0F, 0xA5, 0x5A, 0xF0});
  return frame;
}

// Everything the reader asked for, fed in pieces of `piece` bytes.
WebSocketInput readInPieces(std::string_view wire, std::size_t piece) {
  RtspWebSocketReader reader;
  WebSocketInput all;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    const WebSocketInput input = reader.feed(asBytes(wire.substr(at, piece)));
    // Once a Close has been seen, later feed calls must yield neither RTSP bytes nor replies, even
    // when more frames follow on the wire.
    EXPECT_FALSE(all.close && (!input.rtsp.empty() || !input.reply.empty())) << "output after the Close";
    all.rtsp += input.rtsp;
    all.reply += input.reply;
    all.close = all.close || input.close;
  }
  return all;
}

TEST(RtspWebSocketReader, WhatPlayersSendAndWhatTheyGetBack) {
  const std::string options = "OPTIONS rtsp://h/cam1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string rtcp = std::string("$\x01\x00\x04", 4) + "rtcp";
  std::string pong;
  ws::appendServerFrame(pong, ws::Opcode::Pong, "keep");
  // One byte over the message bound, so the reader must refuse it while the message before it
  // still comes through.
  const std::string tooBig(maxRtspWebSocketMessage + 1, 'x');
  const struct {
    const char* name;
    std::string wire;
    std::string rtsp;
    std::string reply;
    bool close;
  } cases[] = {
      {"requests and interleaved data in binary and text messages, split anyhow",
       clientFrame(ws::Opcode::Binary, options.substr(0, 10), false) + clientFrame(ws::Opcode::Ping, "keep") +
           clientFrame(ws::Opcode::Continuation, options.substr(10)) + clientFrame(ws::Opcode::Binary, rtcp) +
           clientFrame(ws::Opcode::Text, options),
       options + rtcp + options, pong, false},
      {"Pong from the player", clientFrame(ws::Opcode::Pong, "x"), "", "", false},
      {"Close echoed, nothing read after it",
       clientFrame(ws::Opcode::Close, ws::closePayload(1001, "away")) + clientFrame(ws::Opcode::Binary, options), "",
       std::string("\x88\x02\x03\xE9", 4), true},
      {"Close without a code", clientFrame(ws::Opcode::Close, ""), "", std::string("\x88\x00", 2), true},
      {"unmasked frame", std::string("\x82\x02hi", 4), "", std::string("\x88\x02\x03\xEA", 4),
       true},
      {"Close with a bad code", clientFrame(ws::Opcode::Close, ws::closePayload(1006, "")), "",
       std::string("\x88\x02\x03\xEA", 4), true},
      {"message over the bound", clientFrame(ws::Opcode::Binary, options) + clientFrame(ws::Opcode::Binary, tooBig),
       options, std::string("\x88\x02\x03\xF1", 4), true},
      {"interleaved frame of the largest size", clientFrame(ws::Opcode::Binary, std::string(maxInterleavedFrameSize, 'r')),
       std::string(maxInterleavedFrameSize, 'r'), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Feeding a byte at a time, seven at a time and all at once checks that results do not depend
    // on where the wire is cut; in the first case a Ping between two fragments gets its Pong and
    // the fragments still join into one request.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.wire.size()}) {
      SCOPED_TRACE(piece);
      const WebSocketInput input = readInPieces(c.wire, piece);
      EXPECT_EQ(input.rtsp, c.rtsp);
      EXPECT_EQ(input.reply, c.reply);
      EXPECT_EQ(input.close, c.close);
    }
  }
}

}  // namespace
}  // namespace veltra::rtsp
