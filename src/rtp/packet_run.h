// The RTP packets of one access unit, back to back in one buffer. In front of
// every packet the buffer keeps `headroom` bytes for the transport (the
// interleaved header on an RTSP connection), so a sender can hand a run of
// packets to one gathered write as a single piece of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace veltra::rtp {

class PacketRun {
 public:
  explicit PacketRun(std::size_t headroom = 0) : headroom_(headroom) {}

  // Room for `packets` packets holding `packetBytes` bytes in all (headroom
  // not included), so that appending does not move the buffer.
  void reserve(std::size_t packets, std::size_t packetBytes) {
    offsets_.reserve(packets);
    bytes_.reserve(packetBytes + packets * headroom_);
  }

  // Appends a packet of `size` bytes, header included, all zero; its bytes.
  std::span<std::uint8_t> append(std::size_t size) {
    offsets_.push_back(bytes_.size());
    bytes_.resize(bytes_.size() + headroom_ + size);
    return packet(offsets_.size() - 1);
  }

  std::size_t count() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  std::size_t headroom() const { return headroom_; }

  // RTP header and payload of packet `i`.
  std::span<std::uint8_t> packet(std::size_t i) {
    return std::span<std::uint8_t>(bytes_).subspan(offsets_[i] + headroom_, packetEnd(i) - offsets_[i] - headroom_);
  }
  ByteSpan packet(std::size_t i) const {
    return ByteSpan(bytes_).subspan(offsets_[i] + headroom_, packetEnd(i) - offsets_[i] - headroom_);
  }
  std::span<std::uint8_t> headroomOf(std::size_t i) {
    return std::span<std::uint8_t>(bytes_).subspan(offsets_[i], headroom_);
  }

  // Packets [first, last) with the headroom in front of each, as sent.
  ByteSpan wire(std::size_t first, std::size_t last) const {
    const std::size_t begin = first < count() ? offsets_[first] : bytes_.size();
    const std::size_t end = last < count() ? offsets_[last] : bytes_.size();
    return ByteSpan(bytes_).subspan(begin, end - begin);
  }

 private:
  std::size_t packetEnd(std::size_t i) const { return i + 1 < count() ? offsets_[i + 1] : bytes_.size(); }

  std::size_t headroom_;
  Bytes bytes_;
  std::vector<std::size_t> offsets_;  // where each packet's headroom begins
};

}  // namespace veltra::rtp
