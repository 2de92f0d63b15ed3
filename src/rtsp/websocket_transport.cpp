/*
 * Turns a player's WebSocket bytes into RTSP data and server replies. feed() hands bytes to the
 * frame reader and drains each complete frame event; handle() appends message payloads to the RTSP
 * data and answers to the reply. closeWith() queues a Close and latches closed_, after which
 * feed() returns an empty result.
 */
#include "rtsp/websocket_transport.h"

namespace veltra::rtsp {

namespace ws = websocket;

RtspWebSocketReader::RtspWebSocketReader()
    : frames_(maxRtspWebSocketMessage, ws::FrameSender::Client) {}

WebSocketInput RtspWebSocketReader::feed(ByteSpan bytes) {
  WebSocketInput input;
  if (closed_) return input;
  frames_.feed(bytes);
  // Stops at a Close, so events behind it in the same bytes are dropped.
  while (!closed_) {
    auto event = frames_.next();
    if (!event) break;
    handle(*event, input);
  }
  return input;
}

void RtspWebSocketReader::handle(ws::FrameEvent& event, WebSocketInput& input) {
  using Kind = ws::FrameEvent::Kind;
  switch (event.kind) {
    case Kind::Message:
      input.rtsp += event.payload;
      break;
    case Kind::Ping:
      ws::appendServerFrame(input.reply, ws::Opcode::Pong, event.payload);
      break;
    case Kind::Pong:
      break;
    case Kind::Close:
      // closePayload() leaves the payload empty for a Close without a code.
      closeWith(event.closeCode, input);
      break;
    case Kind::ProtocolFault:
      closeWith(ws::closeProtocolError, input);
      break;
    case Kind::MessageTooBig:
      closeWith(ws::closeMessageTooBig, input);
      break;
  }
}

void RtspWebSocketReader::closeWith(int code, WebSocketInput& input) {
  ws::appendServerFrame(input.reply, ws::Opcode::Close, ws::closePayload(code, {}));
  input.close = true;
  closed_ = true;
}

}  // namespace veltra::rtsp
