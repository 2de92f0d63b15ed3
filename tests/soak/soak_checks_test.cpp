/*
 * Tests two soak checks: a tracker that follows one RTP stream's sequence numbers and SSRCs, and a
 * judge that decides from timed RSS and descriptor samples whether resources stayed flat. Helpers
 * build minimal RTP packets, compound RTCP packets and sample series, which the cases feed
 * straight into the checks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "soak/rtp_checks.h"

namespace veltra::soak {
namespace {

// A 12-byte RTP header plus 4 zero payload bytes: version 2 in the first byte, payload type 96,
// big-endian sequence in bytes 2-3 and SSRC in bytes 8-11, timestamp zero.
std::vector<std::uint8_t> rtp(std::uint16_t sequence, std::uint32_t ssrc) {
  std::vector<std::uint8_t> packet(12 + 4, 0);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  return packet;
}

// A compound RTCP packet: a sender report (28 bytes) then an SDES chunk.
std::vector<std::uint8_t> senderReport(std::uint32_t ssrc) {
  // Length 6 counts 32-bit words minus one, so the report spans 28 bytes; the SDES after it
  // carries a different four-byte value, and the clean result below shows that value is not taken
  // as a second SSRC.
  std::vector<std::uint8_t> packet = {0x80, 200, 0, 6};
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<std::uint8_t>(ssrc >> (24 - 8 * i)));
  packet.resize(28, 0);
  const std::vector<std::uint8_t> sdes = {0x81, 202, 0, 1, 0x11, 0x22, 0x33, 0x44};
  packet.insert(packet.end(), sdes.begin(), sdes.end());
  return packet;
}

TEST(SequenceTracker, CountsEveryBreakInTheSequence) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> sequences;
    std::size_t discontinuities;
    std::size_t missing;
  };
  // The gap wraps modulo 65536: from 11 to 14 it is 14 - 11 - 1 = 2 missing, while the repeat from
  // 11 to 11 gives 11 - 11 - 1, which wraps to 65535.
  const Case cases[] = {
      {"continuous across the wrap", {65534, 65535, 0, 1}, 0, 0},
      {"two packets skipped", {10, 11, 14, 15}, 1, 2},
      {"a repeat", {10, 11, 11, 12}, 1, 65535},
      {"a single packet", {7}, 0, 0},
  };
  for (const Case& c : cases) {
    SequenceTracker tracker(0xABCD);
    for (std::uint16_t sequence : c.sequences) tracker.onRtp(rtp(sequence, 0xABCD));
    EXPECT_EQ(tracker.packets(), c.sequences.size()) << c.what;
    EXPECT_EQ(tracker.discontinuities(), c.discontinuities) << c.what;
    EXPECT_EQ(tracker.missing(), c.missing) << c.what;
    EXPECT_EQ(tracker.clean(), c.discontinuities == 0) << c.what;
  }
}

TEST(SequenceTracker, ASecondSsrcInRtpOrSenderReportsIsNotClean) {
  SequenceTracker announced(0x1111);
  announced.onRtp(rtp(1, 0x1111));
  announced.onRtcp(senderReport(0x1111));
  EXPECT_TRUE(announced.clean());

  announced.onRtcp(senderReport(0x2222));
  EXPECT_FALSE(announced.clean());
  EXPECT_EQ(announced.ssrcs().size(), 2u);

  SequenceTracker changed(0x1111);
  changed.onRtp(rtp(1, 0x1111));
  changed.onRtp(rtp(2, 0x3333));
  EXPECT_FALSE(changed.clean());

  // An 8-byte packet is shorter than an RTP header, and that alone makes a default-built tracker
  // not clean.
  SequenceTracker shortPacket;
  shortPacket.onRtp(std::vector<std::uint8_t>(8, 0x80));
  EXPECT_FALSE(shortPacket.clean());
}

// Sample i is taken at 10(i+1) seconds, so nine values span 10 to 90 s; the last field is 8 in
// every sample.
std::vector<Sample> samples(const std::vector<long>& rss, const std::vector<long>& descriptors) {
  std::vector<Sample> all;
  for (std::size_t i = 0; i < rss.size(); ++i) {
    all.push_back({static_cast<double>(10 * (i + 1)), rss[i], descriptors[i], 8});
  }
  return all;
}

TEST(JudgeResources, FlatMeansNoTrendBeyondPassingNoise) {
  struct Case {
    const char* what;
    std::vector<long> rss;
    std::vector<long> descriptors;
    bool ok;
  };
  // The first sample (10 s) falls in the 15 s warm-up and is never judged.
  const Case cases[] = {
      {"steady with a passing spike",
       {5000, 10000, 10100, 13000, 10050, 10000, 10100, 10000, 10080},
       {90, 20, 24, 30, 21, 20, 25, 22, 20},
       true},
      {"RSS creeping by 8%",
       {5000, 10000, 10200, 10300, 10400, 10500, 10600, 10700, 10800},
       {20, 20, 20, 20, 20, 20, 20, 20, 20},
       false},
      {"a descriptor kept per player",
       {10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000},
       {20, 20, 24, 28, 32, 36, 40, 44, 48},
       false},
  };
  // In the creeping case RSS rises from 10000 to 10800 after the warm-up, 8%, while the steady
  // case returns to its level after the one spike of 13000.
  for (const Case& c : cases) {
    const Judgement judgement = judgeResources(samples(c.rss, c.descriptors), 15, 0.05, 6);
    EXPECT_TRUE(judgement.judged) << c.what;
    EXPECT_EQ(judgement.ok, c.ok) << c.what;
    EXPECT_EQ(judgement.lines.size(), 3u) << c.what;
  }
}

// Four samples at 10 to 40 s leave only three after the warm-up, too few for the windows, so the
// run is not judged and still counts as ok.
TEST(JudgeResources, ARunTooShortForTheWindowsIsNotJudged) {
  const Judgement judgement = judgeResources(samples({1, 2, 3, 40}, {1, 2, 3, 40}), 15, 0.05, 6);
  EXPECT_FALSE(judgement.judged);
  EXPECT_TRUE(judgement.ok);
}

}  // namespace
}  // namespace veltra::soak
