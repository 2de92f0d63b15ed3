/*
 * Implements the frame parser and encoders declared in frame.h. FrameReader keeps the received
 * bytes in one string plus a consumed offset; next() alternates between readHeader, which checks
 * the first two header bytes and decodes the length and masking key, and readPayload, which
 * appends and unmasks bytes into the open message or the control payload. finishFrame then turns a
 * complete frame into an event. Faults and oversized messages go through stop(), after which
 * feed() and next() do nothing; the encoders share encodeHeader.
 */
#include "websocket/frame.h"

#include <algorithm>

#include "base/utf8.h"

namespace veltra::websocket {
namespace {

// The most payload room a frame header reserves before its bytes arrive.
constexpr std::uint64_t payloadReserveLimit = 1 << 20;

// The first header byte holds FIN, the three reserved bits and the opcode; the second holds the
// mask flag and a 7-bit length, where 126 and 127 announce a 16-bit or 64-bit length after it.
constexpr std::uint8_t finBit = 0x80;
constexpr std::uint8_t rsv1Bit = 0x40;
constexpr std::uint8_t rsv2Bit = 0x20;
constexpr std::uint8_t rsv3Bit = 0x10;
constexpr std::uint8_t opcodeBits = 0x0F;
constexpr std::uint8_t maskBit = 0x80;
constexpr std::uint8_t lengthBits = 0x7F;
constexpr std::uint8_t length16 = 126;
constexpr std::uint8_t length64 = 127;

// Opcodes 0x8 to 0xF count as control here, unknown ones included; headerFaults has already
// rejected the unknown ones before readHeader relies on this.
bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool isKnownControl(std::uint8_t opcode) {
  return opcode == static_cast<std::uint8_t>(Opcode::Close) ||
         opcode == static_cast<std::uint8_t>(Opcode::Ping) ||
         opcode == static_cast<std::uint8_t>(Opcode::Pong);
}

FrameEvent event(FrameEvent::Kind kind, std::string payload) {
  FrameEvent made;
  made.kind = kind;
  made.payload = std::move(payload);
  return made;
}

// Opcode and flags, then the length in its shortest form (7 bits, 16 bits
// after 126, 64 bits after 127), then the masking key when there is one.
FrameHeader encodeHeader(std::uint8_t first, std::uint64_t length,
                         const std::array<std::uint8_t, 4>* mask) {
  FrameHeader header;
  // Keeps only the low 8 bits of its argument, so callers pass values already shifted into place.
  auto put = [&header](std::uint64_t byte) { header.bytes[header.size++] = static_cast<std::uint8_t>(byte); };
  put(first);
  const std::uint8_t maskFlag = mask ? maskBit : 0;
  // The 7-bit form reaches 125, the same bound as a control payload; 300 bytes, for example,
  // encodes as 126, 0x01, 0x2C.
  if (length <= maxControlPayload) {
    put(maskFlag | length);
  } else if (length <= 0xFFFF) {
    put(maskFlag | length16);
    put(length >> 8);
    put(length & 0xFF);
  } else {
    put(maskFlag | length64);
    // Eight bytes, most significant first.
    for (int shift = 56; shift >= 0; shift -= 8) put((length >> shift) & 0xFF);
  }
  if (mask) {
    for (const std::uint8_t byte : *mask) put(byte);
  }
  return header;
}

void appendFault(std::string& faults, std::string_view fault) {
  if (!faults.empty()) faults += ", ";
  faults += fault;
}

}  // namespace

// Codes 1004 to 1006 and 1014 to 2999 are rejected, as is anything outside 1000 to 4999.
bool isValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

std::string closeErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  text += closeCodeName(code);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

FrameReader::FrameReader(std::size_t maxMessageSize, FrameSender sender)
    : maxMessageSize_(maxMessageSize), sender_(sender) {}

void FrameReader::feed(ByteSpan bytes) {
  // Once stopped, new bytes are dropped rather than buffered.
  if (stopped_) return;
  // Dropping the used prefix before appending keeps the buffer to the unused tail plus the new
  // piece.
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  buffer_.append(asText(bytes));
}

std::optional<FrameEvent> FrameReader::next() {
  while (!stopped_) {
    if (inHeader_) {
      if (auto event = readHeader()) return event;
      // When readHeader returned nothing but left the header state, the header is complete and the
      // loop goes on to the payload.
      if (inHeader_) return std::nullopt;  // header incomplete
    }
    // A zero-length frame skips straight to finishFrame.
    if (remaining_ > 0) {
      if (available() == 0) return std::nullopt;
      readPayload();
      if (remaining_ > 0) return std::nullopt;
    }
    // Set before finishFrame so the next pass reads a new header; the loop continues when a
    // non-final data fragment yields no event.
    inHeader_ = true;
    if (auto event = finishFrame()) return event;
  }
  return std::nullopt;
}

std::string FrameReader::headerFaults(std::uint8_t first, std::uint8_t second) const {
  std::string faults;
  if (first & rsv1Bit) appendFault(faults, "RSV1 set");
  if (first & rsv2Bit) appendFault(faults, "RSV2 set");
  if (first & rsv3Bit) appendFault(faults, "RSV3 set");

  const std::uint8_t opcode = first & opcodeBits;
  const bool fin = (first & finBit) != 0;
  if (isKnownControl(opcode)) {
    // The raw 7-bit field is compared, so the 126 and 127 markers count as too long as well.
    if ((second & lengthBits) > maxControlPayload) appendFault(faults, "len > 125 for control");
    if (!fin) appendFault(faults, "FIN not set on control");
  } else if (opcode == static_cast<std::uint8_t>(Opcode::Text) ||
             opcode == static_cast<std::uint8_t>(Opcode::Binary)) {
    if (messageOpen_) appendFault(faults, "data before FIN");
  } else if (opcode == static_cast<std::uint8_t>(Opcode::Continuation)) {
    if (!messageOpen_) appendFault(faults, "continuation after FIN");
  } else {
    appendFault(faults, "bad opcode " + std::to_string(opcode));
  }

  const bool masked = (second & maskBit) != 0;
  // A mask is required exactly when the reader reads a client's frames.
  if (masked != (sender_ == FrameSender::Client)) appendFault(faults, "bad MASK");
  return faults;
}

// Takes a complete frame header and switches to its payload. Returns an event
// for a faulty header or an oversized message; nothing (still in the header
// state) while the header is incomplete.
std::optional<FrameEvent> FrameReader::readHeader() {
  if (available() < 2) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer_.data() + consumed_);
  const std::uint8_t first = bytes[0];
  const std::uint8_t second = bytes[1];
  // All faults show in the first two bytes, so they are reported without
  // waiting for the rest of the header.
  if (std::string faults = headerFaults(first, second); !faults.empty()) {
    return stop(FrameEvent::Kind::ProtocolFault, std::move(faults));
  }
  // The extended length and, from a client, the masking key may follow.
  const std::uint8_t length = second & lengthBits;
  const std::size_t extendedSize = length == length16 ? 2 : length == length64 ? 8 : 0;
  const bool masked = (second & maskBit) != 0;
  const std::size_t keySize = masked ? mask_.size() : 0;
  // Nothing is consumed until the extended length and key are all present.
  if (available() < 2 + extendedSize + keySize) return std::nullopt;

  opcode_ = static_cast<Opcode>(first & opcodeBits);
  fin_ = (first & finBit) != 0;
  std::uint64_t frameLength = extendedSize == 0 ? length : 0;
  // Big-endian accumulation; a huge 64-bit length is caught by the size check below.
  for (std::size_t i = 0; i < extendedSize; ++i) frameLength = (frameLength << 8) | bytes[2 + i];
  masked_ = masked;
  std::copy_n(bytes + 2 + extendedSize, keySize, mask_.begin());
  maskOffset_ = 0;
  consumed_ += 2 + extendedSize + keySize;

  if (isControl(static_cast<std::uint8_t>(opcode_))) {
    control_.clear();
  } else {
    if (opcode_ != Opcode::Continuation) {
      messageType_ = opcode_;
      message_.clear();
    }
    // Checked before any payload is kept, so memory stays bounded.
    if (frameLength > maxMessageSize_ - message_.size()) {
      return stop(FrameEvent::Kind::MessageTooBig, {});
    }
    // Room for a message's first frame up front: one allocation and one
    // copy instead of a doubling string's several. Bounded, so that a header
    // alone cannot claim much memory; later fragments grow it as usual.
    if (message_.empty()) {
      message_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(frameLength, payloadReserveLimit)));
    }
    // Only data frames change this, so control frames between fragments leave the open message
    // alone.
    messageOpen_ = !fin_;
  }
  remaining_ = frameLength;
  inHeader_ = false;
  return std::nullopt;
}

void FrameReader::readPayload() {
  // Takes whatever part of the frame has arrived, possibly only some of it.
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available()));
  std::string& target = isControl(static_cast<std::uint8_t>(opcode_)) ? control_ : message_;
  const std::size_t from = target.size();
  target.append(buffer_, consumed_, take);
  // Only the newly appended bytes are unmasked.
  if (masked_) unmask(target, from);
  consumed_ += take;
  remaining_ -= take;
}

// Unmasks the payload bytes appended to `target` from `from` on; the key runs
// on across the pieces of one frame.
void FrameReader::unmask(std::string& target, std::size_t from) {
  for (std::size_t i = from; i < target.size(); ++i, ++maskOffset_) {
    // maskOffset_ modulo 4 continues the key where the previous piece of the frame left off.
    target[i] = static_cast<char>(target[i] ^ mask_[maskOffset_ % mask_.size()]);
  }
}

// The frame is complete: the event it makes, if any.
std::optional<FrameEvent> FrameReader::finishFrame() {
  switch (opcode_) {
    case Opcode::Close:
      // Reads control_ only as a view; closeEvent copies the reason out before returning.
      return closeEvent(control_);
    case Opcode::Ping:
      return event(FrameEvent::Kind::Ping, std::move(control_));
    case Opcode::Pong:
      return event(FrameEvent::Kind::Pong, std::move(control_));
    default: {
      // A non-final fragment makes no event; its data stays in message_ for the continuation
      // frames.
      if (!fin_) return std::nullopt;
      FrameEvent message = event(FrameEvent::Kind::Message, std::move(message_));
      message.messageType = messageType_;
      return message;
    }
  }
}

FrameEvent FrameReader::closeEvent(std::string_view payload) {
  // Zero or one byte both yield a Close with the default closeNoStatus and an empty reason.
  if (payload.size() < 2) {
    stopped_ = true;
    return event(FrameEvent::Kind::Close, {});
  }
  // The code is the first two payload bytes, big-endian.
  const int code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
  if (!isValidReceivedCloseCode(code)) {
    return stop(FrameEvent::Kind::ProtocolFault, "bad close code " + std::to_string(code));
  }
  const std::string_view reason = payload.substr(2);
  if (!utf8::isValid(reason)) {
    return stop(FrameEvent::Kind::ProtocolFault, "invalid utf8 payload in close frame");
  }
  stopped_ = true;
  FrameEvent close = event(FrameEvent::Kind::Close, std::string(reason));
  close.closeCode = code;
  return close;
}

FrameEvent FrameReader::stop(FrameEvent::Kind kind, std::string faults) {
  stopped_ = true;
  // Clearing the buffer and message frees their data; with stopped_ set, nothing reads them again.
  buffer_.clear();
  consumed_ = 0;
  message_.clear();
  FrameEvent fault = event(kind, {});
  fault.faults = std::move(faults);
  return fault;
}

FrameHeader serverFrameHeader(Opcode opcode, std::uint64_t payloadSize) {
  return encodeHeader(finBit | static_cast<std::uint8_t>(opcode), payloadSize, nullptr);
}

// Payload is appended unmasked after a header with FIN set.
void appendServerFrame(std::string& out, Opcode opcode, std::string_view payload) {
  out += asText(serverFrameHeader(opcode, payload.size()).span());
  out += payload;
}

void appendClientFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                       const std::array<std::uint8_t, 4>& mask) {
  const FrameHeader header = encodeHeader((fin ? finBit : 0) | static_cast<std::uint8_t>(opcode), payload.size(), &mask);
  out += asText(header.span());
  const std::size_t start = out.size();
  out += payload;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Byte i takes key byte i modulo 4, matching how the reader unmasks.
    out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
  }
}

std::string closePayload(int code, std::string_view reason) {
  // closeNoStatus becomes an empty payload, and any reason is dropped with it.
  if (code == closeNoStatus) return {};
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  // The two code bytes count toward the 125, so at most 123 reason bytes remain.
  if (payload.size() > maxControlPayload) payload.resize(maxControlPayload);
  return payload;
}

}  // namespace veltra::websocket
