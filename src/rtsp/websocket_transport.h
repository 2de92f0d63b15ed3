// RTSP carried in a WebSocket, on the server's side, without sockets: the
// player's frames in, the RTSP bytes they carry and the control answers out.
#pragma once

#include <string>

#include "base/bytes.h"
#include "rtsp/http_tunnel.h"
#include "websocket/frame.h"

namespace veltra::rtsp {

// What one piece of a player's WebSocket stream asks of the connection.
struct WebSocketInput {
  std::string rtsp;   // message data for the request parser, in order
  std::string reply;  // frames to send back: Pongs, and the Close at the end
  bool close = false;  // once `reply` is sent, close the connection
};

// Reads a player's frames (masked, as a client sends them). Every message,
// binary or text, is RTSP data: requests and interleaved frames, which may
// also be split across messages. A Ping is answered with a Pong, a Close with
// a Close that echoes its code; an unmasked or otherwise faulty frame ends
// the connection with Close 1002, a message over maxRtspWebSocketMessage with
// Close 1009. Nothing is read after the Close.
class RtspWebSocketReader {
 public:
  RtspWebSocketReader();

  WebSocketInput feed(ByteSpan bytes);

 private:
  void handle(websocket::FrameEvent& event, WebSocketInput& input);
  void closeWith(int code, WebSocketInput& input);

  websocket::FrameReader frames_;
  bool closed_ = false;
};

}  // namespace veltra::rtsp
