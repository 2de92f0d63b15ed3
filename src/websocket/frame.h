// WebSocket framing (RFC 6455, section 5) without any I/O: FrameReader turns
// the bytes a peer sends (a server, or a client) into messages, control
// frames and protocol faults; the encode functions build the masked frames a
// client sends and the unmasked frames a server sends.
//
// Fault checks. For every frame header the reader collects all faults that
// its first two bytes show, in this order, and reports them together:
//   1. the reserved bits: "RSV1 set", "RSV2 set", "RSV3 set";
//   2. one fault about the opcode, depending on its kind:
//        control (close, ping, pong): "len > 125 for control" (the 7-bit
//          length field is 126 or 127, or above 125), then "FIN not set on
//          control" — both may appear;
//        text or binary: "data before FIN" while a fragmented message is open;
//        continuation: "continuation after FIN" when no message is open;
//        anything else: "bad opcode N";
//   3. "bad MASK" when a server masked the frame or a client did not.
// So a frame with RSV1 and RSV2 set reads "RSV1 set, RSV2 set", and a masked
// fragmented ping "FIN not set on control, bad MASK". The payload of a Close
// frame is checked only once the header was clean and the payload has
// arrived: "bad close code N" or else "invalid utf8 payload in close frame",
// never both. A Close payload of one byte counts as a Close without a code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace veltra::websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

inline constexpr std::size_t maxControlPayload = 125;

// Close status codes with a meaning of their own here.
inline constexpr int closeNormal = 1000;
inline constexpr int closeProtocolError = 1002;
inline constexpr int closeNoStatus = 1005;
inline constexpr int closeAbnormal = 1006;
inline constexpr int closeMessageTooBig = 1009;

// A code a peer may send: 1000-1003, 1007-1013 or 3000-4999.
bool isValidReceivedCloseCode(int code);

// " (normal)" etc. for the codes that have a name; empty otherwise.
std::string_view closeCodeName(int code);

// "websocket: close <code>[ (<name>)][: <reason>]".
std::string closeErrorText(int code, std::string_view reason);

// What the reader found next in the byte stream.
struct FrameEvent {
  enum class Kind {
    Message,        // a complete text or binary message, fragments joined
    Ping,           // payload = the ping's application data
    Pong,           // payload = the pong's application data
    Close,          // closeCode (closeNoStatus when none), payload = reason
    ProtocolFault,  // faults = the fault list joined by ", "
    MessageTooBig,  // a message would exceed the reader's size bound
  };
  Kind kind = Kind::Message;
  Opcode messageType = Opcode::Binary;  // Message only: Text or Binary
  std::string payload;
  int closeCode = closeNoStatus;
  std::string faults;
};

// Whose frames a reader reads: a client masks every frame, a server none.
enum class FrameSender { Server, Client };

// Reads the frames of one peer (by default a server's). Feed it bytes as they
// arrive and take events with next() until it returns nothing; between
// pieces it holds no more than the last piece fed and the data of the open
// message, which the size bound limits. After a ProtocolFault or MessageTooBig the
// stream cannot be trusted any more: the reader stops and returns nothing.
// The close code to send after a fault is closeProtocolError, after an
// oversized message closeMessageTooBig.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxMessageSize, FrameSender sender = FrameSender::Server);

  void feed(ByteSpan bytes);
  std::optional<FrameEvent> next();

  // True once a fault or an oversized message stopped the reader.
  bool stopped() const { return stopped_; }

 private:
  std::optional<FrameEvent> readHeader();
  void readPayload();
  std::string headerFaults(std::uint8_t first, std::uint8_t second) const;
  std::optional<FrameEvent> finishFrame();
  FrameEvent closeEvent(std::string_view payload);
  FrameEvent stop(FrameEvent::Kind kind, std::string faults);
  std::size_t available() const { return buffer_.size() - consumed_; }

  void unmask(std::string& target, std::size_t from);

  std::size_t maxMessageSize_;
  FrameSender sender_;
  std::string buffer_;        // received bytes; consumed_ of them already used
  std::size_t consumed_ = 0;
  bool inHeader_ = true;
  Opcode opcode_ = Opcode::Continuation;  // of the current frame
  bool fin_ = false;                      // of the current frame
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still due
  bool masked_ = false;                // of the current frame
  std::array<std::uint8_t, 4> mask_{};  // of the current frame
  std::size_t maskOffset_ = 0;         // payload bytes of the current frame unmasked so far
  bool messageOpen_ = false;     // a fragmented message awaits its final frame
  Opcode messageType_ = Opcode::Binary;
  std::string message_;  // data of the open message
  std::string control_;  // payload of the current control frame
  bool stopped_ = false;
};

// The first bytes of a frame up to its payload: 2 to 14 bytes.
struct FrameHeader {
  std::array<std::uint8_t, 14> bytes{};
  std::size_t size = 0;

  ByteSpan span() const { return {bytes.data(), size}; }
};

// The header of an unmasked frame with FIN set, as a server sends it, for a
// payload of `payloadSize` bytes. Writing the header and then the payload
// buffers in one gathered write sends a message without copying it.
FrameHeader serverFrameHeader(Opcode opcode, std::uint64_t payloadSize);

// Appends one whole server frame (unmasked, FIN set): a Pong, a Close, or a
// small message.
void appendServerFrame(std::string& out, Opcode opcode, std::string_view payload);

// Appends one client frame: FIN as given, payload masked with `mask`.
void appendClientFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                       const std::array<std::uint8_t, 4>& mask);

// The payload of a Close frame: the code in network byte order (nothing
// for closeNoStatus) and the reason, the whole cut to 125 bytes.
std::string closePayload(int code, std::string_view reason);

}  // namespace veltra::websocket
