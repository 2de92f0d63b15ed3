// An RTP packet held in its wire form: a 12-byte header (version 2, no
// padding, no extension, no CSRC) followed by the payload. Keeping the wire
// form from the start lets the packetizer write each payload byte once and
// the RTSP server send the same buffer to every player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace veltra::rtp {

inline constexpr std::size_t headerSize = 12;

// Header fields of a packet in wire form (at least headerSize bytes).
inline std::uint32_t readHeaderField(ByteSpan packet, std::size_t at, std::size_t n) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | packet[at + i];
  return value;
}
inline void writeHeaderField(std::span<std::uint8_t> packet, std::size_t at, std::size_t n, std::uint32_t value) {
  for (std::size_t i = n; i-- > 0;) {
    packet[at + i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}
inline std::uint16_t sequenceNumberOf(ByteSpan packet) {
  return static_cast<std::uint16_t>(readHeaderField(packet, 2, 2));
}
inline std::uint32_t timestampOf(ByteSpan packet) { return readHeaderField(packet, 4, 4); }
inline void setSsrcOf(std::span<std::uint8_t> packet, std::uint32_t ssrc) { writeHeaderField(packet, 8, 4, ssrc); }
inline ByteSpan payloadOf(ByteSpan packet) { return packet.subspan(headerSize); }

// Version 2, no padding, extension or CSRC; the fields as given.
inline void writeHeader(std::span<std::uint8_t> packet, std::uint8_t payloadType, bool marker,
                        std::uint16_t sequenceNumber, std::uint32_t timestamp, std::uint32_t ssrc) {
  packet[0] = 0x80;
  packet[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  writeHeaderField(packet, 2, 2, sequenceNumber);
  writeHeaderField(packet, 4, 4, timestamp);
  writeHeaderField(packet, 8, 4, ssrc);
}

class Packet {
 public:
  Packet() : bytes_(headerSize, 0) { bytes_[0] = 0x80; }
  // A packet with room for `payloadSize` payload bytes, all zero.
  explicit Packet(std::size_t payloadSize) : bytes_(headerSize + payloadSize, 0) { bytes_[0] = 0x80; }

  bool marker() const { return (bytes_[1] & 0x80) != 0; }
  void setMarker(bool on) { bytes_[1] = static_cast<std::uint8_t>((bytes_[1] & 0x7F) | (on ? 0x80 : 0)); }

  std::uint8_t payloadType() const { return bytes_[1] & 0x7F; }
  void setPayloadType(std::uint8_t type) {
    bytes_[1] = static_cast<std::uint8_t>((bytes_[1] & 0x80) | (type & 0x7F));
  }

  std::uint16_t sequenceNumber() const { return static_cast<std::uint16_t>(read(2, 2)); }
  void setSequenceNumber(std::uint16_t value) { write(2, 2, value); }

  std::uint32_t timestamp() const { return read(4, 4); }
  void setTimestamp(std::uint32_t value) { write(4, 4, value); }

  std::uint32_t ssrc() const { return read(8, 4); }
  void setSsrc(std::uint32_t value) { write(8, 4, value); }

  std::span<const std::uint8_t> payload() const {
    return std::span<const std::uint8_t>(bytes_).subspan(headerSize);
  }
  std::span<std::uint8_t> mutablePayload() { return std::span<std::uint8_t>(bytes_).subspan(headerSize); }

  // Header and payload as sent.
  std::span<const std::uint8_t> wire() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // A packet holding `wire` (header and payload), copied.
  static Packet fromWire(ByteSpan wire) {
    Packet packet;
    packet.bytes_.assign(wire.begin(), wire.end());
    return packet;
  }
  // Hands the wire buffer over without copying.
  Bytes release() && { return std::move(bytes_); }

 private:
  std::uint32_t read(std::size_t at, std::size_t n) const { return readHeaderField(bytes_, at, n); }
  void write(std::size_t at, std::size_t n, std::uint32_t value) { writeHeaderField(bytes_, at, n, value); }

  Bytes bytes_;
};

}  // namespace veltra::rtp
