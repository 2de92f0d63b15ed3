/*
 * Cuts an H.265 Annex B stream into NAL units, then into pictures or seeded random pieces, and
 * wraps each piece as a relay message: lead-in bytes, an escaped JSON header, then the payload.
 * splitPictures is built on splitAnnexBUnits, and both return positions or spans into the caller's
 * stream, which must outlive them. relayMessages numbers its headers in order.
 */
#include "feeder/feeder.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "cloudcodec/escape.h"

namespace veltra::feeder {
namespace {

// The bound check keeps a start code from being read past the stream's last byte.
bool startCodeAt(ByteSpan s, std::size_t i) {
  return i + 3 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1;
}

// Types 0 to 31 are the VCL range of the H.265 NAL unit type.
bool isVcl(int type) { return type < 32; }

// Non-VCL units that open a new access unit when they follow a VCL unit.
bool opensAccessUnit(int type) { return (type >= 32 && type <= 35) || type == 39; }

// The byte after the two-byte NAL header starts the slice segment header, whose top bit is
// first_slice_segment_in_pic_flag; a unit too short to hold it counts as a first slice.
bool firstSliceOfPicture(ByteSpan stream, const AnnexBUnit& unit) {
  return unit.end - unit.begin < 3 || (stream[unit.begin + 2] & 0x80) != 0;
}

}  // namespace

std::vector<AnnexBUnit> splitAnnexBUnits(ByteSpan stream) {
  std::vector<AnnexBUnit> units;
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (!startCodeAt(stream, i)) continue;
    // A zero in front makes it the four-byte form. Where a cut falls in a
    // run of zeros does not matter to a reader of the joined bytes.
    const std::size_t codeStart = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
    if (!units.empty()) units.back().end = codeStart;
    // The end stays at the stream's end until a later start code shortens it. Example: for 00 00
    // 00 01 26 01 the code is found at i = 1, giving {0, 4, 6}.
    units.push_back({codeStart, i + 3, stream.size()});
    // With the loop's own step this passes over all three start-code bytes.
    i += 2;
  }
  return units;
}

std::vector<ByteSpan> splitPictures(ByteSpan stream) {
  const std::vector<AnnexBUnit> units = splitAnnexBUnits(stream);
  std::vector<std::size_t> cuts;
  bool vclSeen = false;
  for (const AnnexBUnit& unit : units) {
    // A unit without both header bytes has no type to read and is skipped.
    if (unit.end - unit.begin < 2) continue;
    const int type = unit.type(stream);
    const bool vcl = isVcl(type);
    if (vclSeen && (opensAccessUnit(type) || (vcl && firstSliceOfPicture(stream, unit)))) {
      cuts.push_back(unit.startCode);
      // After a cut another VCL unit must come before the next, so parameter sets stay with the
      // picture they precede.
      vclSeen = false;
    }
    if (vcl) vclSeen = true;
  }

  std::vector<ByteSpan> pictures;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pictures.push_back(stream.subspan(from, cut - from));
    from = cut;
  }
  // An empty stream gives no pictures; with no cuts the whole stream is one picture.
  if (from < stream.size()) pictures.push_back(stream.subspan(from));
  return pictures;
}

std::vector<ByteSpan> cutAtRandom(ByteSpan stream, std::uint64_t seed, std::size_t minPiece,
                                  std::size_t maxPiece) {
  std::mt19937_64 rng(seed);
  // A minPiece of 0 is raised to 1 so the loop always advances; a maxPiece below minPiece makes
  // pieces minPiece long.
  std::uniform_int_distribution<std::size_t> size(std::max<std::size_t>(minPiece, 1),
                                                  std::max(minPiece, maxPiece));
  std::vector<ByteSpan> pieces;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(size(rng), stream.size() - at);
    pieces.push_back(stream.subspan(at, n));
    at += n;
  }
  return pieces;
}

Bytes relayMessage(ByteSpan payload, const MessageOptions& options) {
  const std::string header = jsEscape(options.headerJson);
  Bytes message;
  message.reserve(options.leadIn.size() + header.size() + payload.size());
  message.insert(message.end(), options.leadIn.begin(), options.leadIn.end());
  message.insert(message.end(), header.begin(), header.end());
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

std::vector<Bytes> relayMessages(std::span<const ByteSpan> payloads, const Bytes& leadIn) {
  std::vector<Bytes> messages;
  messages.reserve(payloads.size());
  // Example: three payloads get {"sync":1}, {"sync":2} and {"sync":3}.
  std::size_t sync = 1;
  for (ByteSpan payload : payloads) {
    messages.push_back(relayMessage(payload, {leadIn, R"({"sync":)" + std::to_string(sync++) + "}"}));
  }
  return messages;
}

std::vector<Bytes> nonVideoMessages() {
  const Bytes annexB = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x00, 0x00, 0x01, 0x02, 0x01};
  const Bytes flvTag = {0x09, 'F', 'L', 'V', 0x01, 0x05, 0x00, 0x00, 0x00, 0x09};
  Bytes textOnly(asBytes("heartbeat").begin(), asBytes("heartbeat").end());
  return {
      flvTag,
      relayMessage(annexB, {{}, R"({"type":"audio","ts":1})"}),
      relayMessage(annexB, {{}, R"({"type":"VIDEOSPS"})"}),
      relayMessage({}, {{}, R"({"sync":2})"}),
      std::move(textOnly),
      Bytes{0x00},
  };
}

Result<Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() marks a failed read, since reaching end of file sets other flags. An empty file
  // gives empty bytes.
  if (in.bad()) return Error("cannot read " + path);
  return data;
}

}  // namespace veltra::feeder
