// NAL units as the packetizer reads them: views into the buffers they arrived
// in, so a unit goes from the received message to its RTP packet with one
// copy. A unit that arrived split across messages is several pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace veltra::rtp {

class Nalu {
 public:
  Nalu() = default;
  Nalu(ByteSpan whole) : first_(whole), size_(whole.size()) {}  // NOLINT: a span is a one-piece unit
  // `rest` must stay valid as long as the view is used.
  Nalu(ByteSpan first, std::span<const ByteSpan> rest) : first_(first), rest_(rest), size_(first.size()) {
    for (ByteSpan piece : rest_) size_ += piece.size();
  }

  std::size_t size() const { return size_; }

  // Byte `i` (0 <= i < size()); cheap for the header bytes.
  std::uint8_t operator[](std::size_t i) const {
    if (i < first_.size()) return first_[i];
    i -= first_.size();
    for (ByteSpan piece : rest_) {
      if (i < piece.size()) return piece[i];
      i -= piece.size();
    }
    return 0;
  }

  // Copies bytes [offset, offset + n) to `out`.
  void copyTo(std::uint8_t* out, std::size_t offset, std::size_t n) const {
    copyFrom(first_, out, offset, n);
    for (ByteSpan piece : rest_) {
      if (n == 0) return;
      copyFrom(piece, out, offset, n);
    }
  }

  Bytes toBytes() const {
    Bytes bytes(size_);
    copyTo(bytes.data(), 0, size_);
    return bytes;
  }

  int type() const { return size_ == 0 ? 0 : (first() >> 1) & 0x3F; }

 private:
  std::uint8_t first() const { return (*this)[0]; }

  // Copies what `piece` holds of the wanted range and advances it.
  static void copyFrom(ByteSpan piece, std::uint8_t*& out, std::size_t& offset, std::size_t& n) {
    if (offset >= piece.size()) {
      offset -= piece.size();
      return;
    }
    const std::size_t take = std::min(n, piece.size() - offset);
    std::memcpy(out, piece.data() + offset, take);
    out += take;
    n -= take;
    offset = 0;
  }

  ByteSpan first_;
  std::span<const ByteSpan> rest_;
  std::size_t size_ = 0;
};

// The units of one access unit, in order. An interface rather than a list so
// that a caller can hand over units where they lie, without building a list.
class NaluSource {
 public:
  virtual ~NaluSource() = default;
  virtual std::size_t size() const = 0;
  virtual Nalu at(std::size_t index) const = 0;
};

// A source over plain contiguous units.
class NaluSpans final : public NaluSource {
 public:
  explicit NaluSpans(std::span<const ByteSpan> units) : units_(units) {}
  std::size_t size() const override { return units_.size(); }
  Nalu at(std::size_t index) const override { return units_[index]; }

 private:
  std::span<const ByteSpan> units_;
};

}  // namespace veltra::rtp
