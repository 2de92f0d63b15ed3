// Relay messages made from an H.265 Annex B stream, as the live endpoint
// sends them: optional lead-in bytes, a JSON header in the escape form that
// marks the message as video, then a piece of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace veltra::feeder {

// One NAL unit of a stream, as positions in it.
struct AnnexBUnit {
  std::size_t startCode = 0;  // first byte of the start code in front of it
  std::size_t begin = 0;      // first byte of the unit (its header)
  std::size_t end = 0;        // one past its last byte
  int type(ByteSpan stream) const { return (stream[begin] >> 1) & 0x3F; }
};

// Every unit of `stream`, in order, found by the plain step-by-step search.
std::vector<AnnexBUnit> splitAnnexBUnits(ByteSpan stream);

// The stream cut into pictures (access units), start codes included: a new
// picture starts at a VPS, SPS, PPS, AUD or prefix SEI that follows a VCL
// unit, or at a VCL unit with first_slice_segment_in_pic_flag set that
// follows one. Bytes before the first unit go with the first picture.
std::vector<ByteSpan> splitPictures(ByteSpan stream);

// The stream cut at seeded random positions into pieces of `minPiece` to
// `maxPiece` bytes (the last may be shorter); start codes may be split.
std::vector<ByteSpan> cutAtRandom(ByteSpan stream, std::uint64_t seed, std::size_t minPiece,
                                  std::size_t maxPiece);

struct MessageOptions {
  Bytes leadIn;                            // bytes before the header
  std::string headerJson = R"({"sync":1})";  // escaped with jsEscape when written
};

// One relay message carrying `payload`.
Bytes relayMessage(ByteSpan payload, const MessageOptions& options = {});

// One relay message per payload, the header's "sync" counting up from 1.
std::vector<Bytes> relayMessages(std::span<const ByteSpan> payloads, const Bytes& leadIn = {});

// Messages that the relay must ignore: an FLV tag, headers without "sync",
// a message without a header, one too short to hold anything, a video header
// with no payload.
std::vector<Bytes> nonVideoMessages();

Result<Bytes> readFile(const std::string& path);

}  // namespace veltra::feeder
