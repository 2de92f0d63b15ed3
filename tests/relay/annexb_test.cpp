#include "relay/annexb.h"

#include <gtest/gtest.h>

#include <random>

#include "relay/annexb_reference.h"

namespace veltra {
namespace {

Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AnnexB, FindStartCodeMatchesTheStepByStepSearch) {
  struct Case {
    Bytes data;
    std::size_t offset;
    std::ptrdiff_t expected;
  };
  const Case cases[] = {
      {hex({0, 0, 1}), 0, 0},
      {hex({0, 0, 0, 1}), 0, 0},
      {hex({0, 0, 0, 0, 1}), 0, 1},  // the first zero belongs to what precedes
      {hex({0, 0, 0, 1}), 1, 1},     // from offset 1 only the three-byte form fits
      {hex({7, 0, 0, 1}), 1, 1},
      {hex({0, 0, 1}), 1, -1},
      {hex({0, 0}), 0, -1},
      {hex({1, 0, 1, 0, 0, 2, 0, 0}), 0, -1},
      {hex({0, 0, 1}), 5, -1},  // offset past the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findStartCode(c.data, c.offset), c.expected);
    EXPECT_EQ(reference::findStartCode(c.data, c.offset), c.expected);
  }

  // Random bytes over {0, 1, 2} make start codes of both forms dense.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes data(rng() % 24);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 3);
    for (std::size_t offset = 0; offset <= data.size() + 1; ++offset) {
      ASSERT_EQ(findStartCode(data, offset), reference::findStartCode(data, offset));
    }
  }
}

TEST(AnnexB, HelperResults) {
  EXPECT_EQ(startCodeLen(hex({0, 0, 0, 1, 0x40})), 4u);
  EXPECT_EQ(startCodeLen(hex({0, 0, 1, 0x40})), 3u);
  EXPECT_EQ(keepTail(hex({1, 2, 3, 4, 5, 6})), hex({3, 4, 5, 6}));
  EXPECT_EQ(keepTail(hex({1, 2, 3})), hex({1, 2, 3}));
  EXPECT_EQ(keepTail({}), Bytes{});
  EXPECT_EQ(hevcNALUType(hex({0x40, 0x01})), 32);
  EXPECT_EQ(hevcNALUType(hex({0xFF, 0x01})), 63);
}

TEST(AnnexB, FilterPassesVclParameterSetsAudAndSei) {
  for (int type = 0; type < 64; ++type) {
    const bool passes = type <= 35 || type == 39 || type == 40;
    const Bytes unit = hex({type << 1, 1});
    EXPECT_EQ(isForwardableHEVCNALU(unit), passes) << type;
    EXPECT_FALSE(isForwardableHEVCNALU(hex({type << 1}))) << "one byte, type " << type;
  }
}

TEST(AnnexB, UnitsAcrossMessages) {
  hevcAnnexBSanitizer s;
  EXPECT_EQ(s.PushNALUs(hex({0, 0, 0, 1, 0x40, 1, 0xAA, 0, 0, 1, 0x42, 1, 0xBB})).copies(),
            std::vector<Bytes>{hex({0x40, 1, 0xAA})});
  EXPECT_EQ(s.pending(), hex({0, 0, 1, 0x42, 1, 0xBB}));
  EXPECT_EQ(s.PushNALUs(hex({0, 0, 1, 0x44, 1, 0xCC})).copies(), std::vector<Bytes>{hex({0x42, 1, 0xBB})});
  EXPECT_EQ(s.pending(), hex({0, 0, 1, 0x44, 1, 0xCC}));
  EXPECT_TRUE(s.PushNALUs({}).empty());
  EXPECT_EQ(s.pending(), hex({0, 0, 1, 0x44, 1, 0xCC}));
}

TEST(AnnexB, PushSequences) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    std::vector<Bytes> units;  // everything returned, in order
    Bytes pending;
  };
  const Bytes vps = hex({0x40, 1, 0xAA});
  const Bytes slice = hex({0x26, 1, 0x80, 0x55});
  const Case cases[] = {
      {"no start code: last 4 bytes kept", {hex({9, 8, 7, 6, 5, 4})}, {}, hex({7, 6, 5, 4})},
      {"no start code, short payload kept whole", {hex({9, 8})}, {}, hex({9, 8})},
      {"garbage before the first start code dropped",
       {join({hex({5, 5, 5, 0, 0, 1}), vps, hex({0, 0, 1}), slice})}, {vps}, join({hex({0, 0, 1}), slice})},
      {"start code split 00 00 | 00 01", {join({hex({0, 0, 1}), vps, hex({0, 0})}), join({hex({0, 1}), slice})},
       {vps}, join({hex({0, 0, 0, 1}), slice})},
      {"start code split 00 00 00 | 01", {join({hex({0, 0, 1}), vps, hex({0, 0, 0})}), join({hex({1}), slice})},
       {vps}, join({hex({0, 0, 0, 1}), slice})},
      {"start code split before any unit", {hex({7, 7, 0, 0}), join({hex({0, 1}), vps, hex({0, 0, 1})})},
       {vps}, hex({0, 0, 1})},
      {"back-to-back start codes give no empty unit", {join({hex({0, 0, 1, 0, 0, 1}), slice, hex({0, 0, 1})})},
       {slice}, hex({0, 0, 1})},
      {"00 00 00 00 01: the extra zero ends the unit before", {join({hex({0, 0, 1}), vps, hex({0, 0, 0, 0, 1}), slice})},
       {join({vps, hex({0})})}, join({hex({0, 0, 0, 1}), slice})},
      {"one-byte unit dropped", {hex({0, 0, 1, 0x26, 0, 0, 1, 0x26, 1, 0, 0, 1})}, {hex({0x26, 1})}, hex({0, 0, 1})},
      {"filtered types dropped in order",
       {hex({0, 0, 1, 0x48, 1, 0, 0, 1, 0x60, 1, 0, 0, 1, 0x4E, 1, 0, 0, 1, 0x50, 1, 0, 0, 1, 0x02, 1, 0, 0, 1})},
       {hex({0x4E, 1}), hex({0x50, 1}), hex({0x02, 1})}, hex({0, 0, 1})},
      {"a unit grows over several messages",
       {hex({0, 0, 1, 0x26, 1}), hex({5, 5, 0}), hex({0}), hex({5}), hex({0, 0}), hex({1, 0x02, 1})},
       {hex({0x26, 1, 5, 5, 0, 0, 5})}, hex({0, 0, 1, 0x02, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hevcAnnexBSanitizer s;
    std::vector<Bytes> units;
    for (const Bytes& payload : c.payloads) {
      for (Bytes& u : s.PushNALUs(payload).copies()) units.push_back(std::move(u));
    }
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(s.pending(), c.pending);
  }
}

TEST(AnnexB, CarriedBytesOutliveTheirPayload) {
  // Without an owner, the bytes that wait for the next payload are copied.
  Bytes payload = hex({0, 0, 1, 0x40, 1, 0xAA, 0, 0, 1, 0x42, 1});
  hevcAnnexBSanitizer s;
  EXPECT_EQ(s.PushNALUs(payload).copies(), std::vector<Bytes>{hex({0x40, 1, 0xAA})});
  std::fill(payload.begin(), payload.end(), 0xEE);
  EXPECT_EQ(s.PushNALUs(hex({0xBB, 0, 0, 1})).copies(), std::vector<Bytes>{hex({0x42, 1, 0xBB})});

  // With one, the message itself is kept: the unit is read from it in place.
  hevcAnnexBSanitizer shared;
  auto message = std::make_shared<const std::string>(std::string("\0\0\1\x26\1\x80", 6) + std::string(5000, 'x'));
  const ByteSpan whole = asBytes(*message);
  EXPECT_TRUE(shared.PushNALUs(whole, message).empty());
  message.reset();  // the reassembler still holds it
  const Bytes next = hex({0x78, 0, 0, 1, 0x02, 1});
  const NaluList& units = shared.PushNALUs(next);
  ASSERT_EQ(units.size(), 1u);
  const rtp::Nalu unit = units.at(0);
  EXPECT_EQ(unit.size(), 5004u);
  EXPECT_EQ(unit.toBytes(), join({Bytes(whole.begin() + 3, whole.end()), hex({0x78})}));
}

TEST(AnnexB, OversizedUnitIsDroppedAndTheStreamResynchronises) {
  hevcAnnexBSanitizer s;
  const Bytes chunk(1 << 20, 0x55);
  EXPECT_TRUE(s.PushNALUs(hex({0, 0, 1, 0x26, 1})).empty());
  // 5 + 15 MiB + (1 MiB - 5) = exactly 16 MiB: still kept whole.
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(s.PushNALUs(chunk).empty());
  EXPECT_TRUE(s.PushNALUs(ByteSpan(chunk).first(chunk.size() - 5)).empty());
  EXPECT_EQ(s.pending().size(), maxHEVCPendingBytes);
  // One byte more and the unit is lost.
  EXPECT_TRUE(s.PushNALUs(hex({0x55})).empty());
  EXPECT_EQ(s.pending(), hex({0x55, 0x55, 0x55, 0x55}));
  EXPECT_EQ(s.PushNALUs(hex({0, 0, 1, 0x02, 1, 0, 0, 1, 0x40, 1})).copies(), std::vector<Bytes>{hex({0x02, 1})});
}

TEST(AnnexB, RandomCutsGiveTheSameUnitsAsTheStepByStepRules) {
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    // Dense zeros and ones, plus plausible NAL headers, so start codes of
    // both forms, runs of zeros and splits at every position all occur.
    Bytes stream(rng() % 400);
    for (auto& b : stream) {
      const unsigned r = rng() % 8;
      b = static_cast<std::uint8_t>(r < 4 ? 0 : r < 6 ? 1 : rng());
    }
    hevcAnnexBSanitizer s;
    hevcAnnexBSanitizer inPlace;  // keeps the messages instead of copying
    reference::Sanitizer ref;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, rng() % 9);
      const ByteSpan piece = ByteSpan(stream).subspan(at, n);
      const std::vector<Bytes> expected = ref.push(piece);
      ASSERT_EQ(s.PushNALUs(piece).copies(), expected) << "round " << round << " at " << at;
      ASSERT_EQ(s.pending(), ref.pending);
      // A message with a header in front of the payload, gone once pushed.
      auto message = std::make_shared<const std::string>("hdr" + std::string(asText(piece)));
      const std::vector<Bytes> got = inPlace.PushNALUs(asBytes(*message).subspan(3), message).copies();
      message.reset();
      ASSERT_EQ(got, expected) << "in place, round " << round << " at " << at;
      ASSERT_EQ(inPlace.pending(), ref.pending);
      at += n;
    }
  }
}

}  // namespace
}  // namespace veltra
