/*
 * Tests H265Packetizer against the reference H265Depacketizer. The tests cover the sizes where it
 * switches between single NAL unit, aggregation (type 48) and fragmentation (type 49) packets, the
 * RTP and payload header bits it writes, sequence numbers carried across encode calls, random
 * starting values, and what it refuses. Every packetized access unit in the size table is read
 * back through depacketize() and must equal its input units. The payload limit exercised
 * throughout is 1200 bytes, which gives 1212-byte packets after the 12-byte RTP header.
 */
#include "rtp/h265_packetizer.h"

#include <gtest/gtest.h>

#include "rtp/h265_depacketizer.h"


namespace veltra::rtp {
namespace {

// A NAL unit of `size` bytes: header (type, layer id, temporal id plus 1),
// then a counting pattern so misplaced bytes show.
Bytes unit(std::size_t size, int type = 1, int layerId = 0, int tid = 1) {
  // Body bytes follow i*7+3 mod 256, and then the first two are overwritten by the header. The
  // 6-bit layer id is split: its high bit becomes bit 0 of byte 0, and its low 5 bits sit above
  // the 3-bit tid in byte 1. For example, unit(10, 1, 33, 2) gives byte 0 = 0x03 and byte 1 =
  // 0x0A.
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  b[0] = static_cast<std::uint8_t>((type << 1) | (layerId >> 5));
  b[1] = static_cast<std::uint8_t>(((layerId & 31) << 3) | tid);
  return b;
}

std::vector<ByteSpan> views(const std::vector<Bytes>& units) {
  return std::vector<ByteSpan>(units.begin(), units.end());
}

// Fixed SSRC and first sequence number keep header checks deterministic; init() has to succeed
// before encode() will produce packets, as RejectsWhatItCannotPacketize shows.
H265Packetizer packetizer(std::uint16_t firstSeq = 1000) {
  H265Packetizer p({.ssrc = 0x11223344, .initialSequenceNumber = firstSeq});
  EXPECT_TRUE(p.init().ok());
  return p;
}

std::vector<Packet> encode(const std::vector<Bytes>& units, std::uint16_t firstSeq = 1000) {
  H265Packetizer p = packetizer(firstSeq);
  auto packets = p.encode(views(units));
  EXPECT_TRUE(packets.ok()) << packets.error().message();
  // On failure an empty vector comes back, so the caller's size assertions fail instead of
  // dereferencing an error.
  return packets.ok() ? std::move(packets).value() : std::vector<Packet>{};
}

// The units a receiver reads back; fails the test on a malformed sequence.
std::vector<Bytes> depacketize(const std::vector<Packet>& packets) {
  testing::H265Depacketizer reader;
  for (const Packet& packet : packets) EXPECT_TRUE(reader.add(packet.payload()));
  // A sequence ending mid-fragment means the last fragment lacked its end bit.
  EXPECT_FALSE(reader.inFragment());
  return reader.units();
}

TEST(H265Packetizer, PacketKindsAtTheSizeLimits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> payloadSizes;  // per packet
    std::vector<int> packetTypes;           // 48 aggregation, 49 fragment, else the unit's type
  };
  // Worked sizes: a 1200-byte unit loses its 2-byte header, leaving 1198 body bytes. Those split
  // into 1197 + 1 behind a 3-byte payload+FU header. Two 597-byte units aggregate to 2 + (2+597)*2
  // = 1200 exactly. A 3000-byte unit's 2998 body bytes split 1197 + 1197 + 604. The leading
  // 10-byte unit stays single because the following unit cannot join it, and the two trailing
  // 10-byte units aggregate to 2 + 12 + 12.
  const Case cases[] = {
      {"1199 bytes: single", {1199}, {1199}, {1}},
      {"1200 bytes: two fragments", {1200}, {3 + 1197, 3 + 1}, {49, 49}},
      {"2395 bytes: two full fragments", {2 + 2 * 1197}, {1200, 1200}, {49, 49}},
      {"two of 500: aggregation", {500, 500}, {2 + 502 + 502}, {48}},
      {"three of 500: aggregation then single", {500, 500, 500}, {1006, 500}, {48, 1}},
      {"aggregation filled to exactly 1200", {597, 597}, {1200}, {48}},
      {"one byte over: two singles", {597, 598}, {597, 598}, {1, 1}},
      {"big unit between small ones", {10, 3000, 10, 10}, {10, 1200, 1200, 3 + 604, 2 + 12 + 12}, {1, 49, 49, 49, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> units;
    for (std::size_t size : c.sizes) units.push_back(unit(size));
    const std::vector<Packet> packets = encode(units);
    ASSERT_EQ(packets.size(), c.payloadSizes.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].payload().size(), c.payloadSizes[i]) << "packet " << i;
      EXPECT_EQ((packets[i].payload()[0] >> 1) & 0x3F, c.packetTypes[i]) << "packet " << i;
      // Only the last packet of an access unit carries the marker bit.
      EXPECT_EQ(packets[i].marker(), i + 1 == packets.size()) << "packet " << i;
      // 12-byte RTP header plus the 1200-byte payload limit.
      EXPECT_LE(packets[i].size(), 1212u);
    }
    EXPECT_EQ(depacketize(packets), units);
  }
}

TEST(H265Packetizer, HeaderFieldsOfEveryPacket) {
  const std::vector<Packet> packets = encode({unit(500), unit(500), unit(500)}, 7);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ByteSpan wire = packets[i].wire();
    EXPECT_EQ(wire[0], 0x80) << "version 2, no padding, extension or CSRC";
    EXPECT_EQ(packets[i].payloadType(), 96);
    EXPECT_EQ(packets[i].sequenceNumber(), 7 + i);
    // encode() takes no timestamp here, so every packet keeps the zero timestamp.
    EXPECT_EQ(packets[i].timestamp(), 0u);
    EXPECT_EQ(packets[i].ssrc(), 0x11223344u);
  }
}

// byte 0 is type 48 shifted left one, 0x60, and never takes a layer id's high bit. Byte 1 holds
// the lowest low-5-bit layer id times 8 plus the lowest tid. In the second case, layers 2 and 1
// and tids 3 and 4 give 1*8+3.
TEST(H265Packetizer, AggregationHeaderTakesLowestLayerAndTemporalId) {
  struct Case {
    std::vector<Bytes> units;
    std::uint8_t second;
  };
  const Case cases[] = {
      {{unit(10, 1, 0, 1), unit(10, 1, 0, 1)}, 0x01},
      {{unit(10, 1, 2, 3), unit(10, 1, 1, 4)}, 1 * 8 + 3},
      // Layer 33 has the high bit of LayerId set: only its low 5 bits count.
      {{unit(10, 1, 34, 3), unit(10, 1, 33, 2)}, 1 * 8 + 2},
  };
  for (const Case& c : cases) {
    const std::vector<Packet> packets = encode(c.units);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload()[0], 0x60);
    EXPECT_EQ(packets[0].payload()[1], c.second);
  }
}

TEST(H265Packetizer, FragmentHeadersKeepForbiddenAndLayerBitsAndMarkStartAndEnd) {
  // The body is 1197*2 + 5 bytes after the 2-byte header, so it needs exactly three fragments, the
  // last carrying 5 body bytes.
  Bytes idr = unit(1197 * 2 + 2 + 5, 19, 33, 2);
  idr[0] |= 0x80;  // F bit
  const std::vector<Packet> packets = encode({idr});
  ASSERT_EQ(packets.size(), 3u);
  // The FU header holds S (0x80) on the first fragment and E (0x40) on the last, with the original
  // type 19 in the low six bits.
  const std::uint8_t fuHeader[] = {0x80 | 19, 19, 0x40 | 19};
  for (std::size_t i = 0; i < 3; ++i) {
    ByteSpan p = packets[i].payload();
    // The payload header keeps the unit's F bit and layer-id high bit (bit 0) around type 49; byte
    // 1 is copied unchanged.
    EXPECT_EQ(p[0], 0x80 | (49 << 1) | 1) << i;
    EXPECT_EQ(p[1], idr[1]) << i;
    EXPECT_EQ(p[2], fuHeader[i]) << i;
  }
  EXPECT_EQ(packets[2].payload().size(), 3u + 5u);
  EXPECT_EQ(depacketize(packets), std::vector<Bytes>{idr});
}

// Sequence state lives in the packetizer across encode() calls: 1200 bytes take 65534 and 65535,
// and the next access unit wraps to 0.
TEST(H265Packetizer, SequenceNumbersWrapAndContinueAcrossAccessUnits) {
  H265Packetizer p = packetizer(65534);
  auto first = p.encode(views({unit(1200)}));
  auto second = p.encode(views({unit(20)}));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ((*first)[0].sequenceNumber(), 65534);
  EXPECT_EQ((*first)[1].sequenceNumber(), 65535);
  EXPECT_EQ((*second)[0].sequenceNumber(), 0);
}

TEST(H265Packetizer, RandomStartWhenNotPreset) {
  // Two fresh packetizers agreeing on both values by chance: 1 in 2^48.
  H265Packetizer a({}), b({});
  ASSERT_TRUE(a.init().ok() && b.init().ok());
  auto pa = a.encode(views({unit(20)}));
  auto pb = b.encode(views({unit(20)}));
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_FALSE((*pa)[0].sequenceNumber() == (*pb)[0].sequenceNumber() && (*pa)[0].ssrc() == (*pb)[0].ssrc());
}

// Three refusals: encode before init(), an empty access unit, and a unit shorter than the 2-byte
// NAL header.
TEST(H265Packetizer, RejectsWhatItCannotPacketize) {
  H265Packetizer uninitialised({});
  EXPECT_FALSE(uninitialised.encode(views({unit(20)})).ok());
  H265Packetizer p = packetizer();
  EXPECT_FALSE(p.encode({}).ok());
  const Bytes tooShort{0x02};
  EXPECT_FALSE(p.encode({ByteSpan(tooShort)}).ok());
  // A refused access unit consumes no sequence numbers.
  auto packets = p.encode(views({unit(20)}));
  ASSERT_TRUE(packets.ok());
  EXPECT_EQ((*packets)[0].sequenceNumber(), 1000);
}

}  // namespace
}  // namespace veltra::rtp
