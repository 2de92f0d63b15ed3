// The server's pure rules: transports, channels, SETUP paths, random-access
// packets, RTP time, sender reports, session ids and the SDP text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "rtsp/description.h"
#include "rtsp/protocol.h"

namespace veltra::rtsp {
namespace {

using namespace std::chrono_literals;
using Outcome = TransportChoice::Outcome;

// Only unicast RTP/AVP over TCP in play mode is chosen, and the first such offer in a comma list
// wins. Example: the UDP offer is skipped and interleaved=4-5 is taken. Other offers are
// Unsupported. A channel spec that is not two consecutive numbers from 0 to 255 gives BadChannels;
// "3-5", the lone "3", "255-256" and "x-y" all fail. The profile's letter case and quotes around
// the mode value do not matter.
TEST(Transport, FirstSupportedOfferDecides) {
  struct Case {
    const char* header;
    Outcome outcome;
    std::optional<ChannelPair> requested;
  };
  const std::vector<Case> cases = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", Outcome::Chosen, ChannelPair{0, 1}},
      {"rtp/avp/tcp;interleaved=8-9", Outcome::Chosen, ChannelPair{8, 9}},
      {"RTP/AVP/TCP;unicast", Outcome::Chosen, std::nullopt},
      {"RTP/AVP;unicast;client_port=5000-5001", Outcome::Unsupported, std::nullopt},
      {"RTP/AVP/UDP;unicast;client_port=5000-5001", Outcome::Unsupported, std::nullopt},
      {"RTP/AVP/TCP;multicast;interleaved=0-1", Outcome::Unsupported, std::nullopt},
      {"RTP/SAVP/TCP;unicast;interleaved=0-1", Outcome::Unsupported, std::nullopt},
      {"RTP/AVP/TCP;interleaved=0-1;mode=record", Outcome::Unsupported, std::nullopt},
      {"RTP/AVP/TCP;interleaved=0-1;mode=\"PLAY\"", Outcome::Chosen, ChannelPair{0, 1}},
      {"RTP/AVP;unicast;client_port=1-2, RTP/AVP/TCP;unicast;interleaved=4-5", Outcome::Chosen, ChannelPair{4, 5}},
      {"RTP/AVP/TCP;interleaved=3-5", Outcome::BadChannels, std::nullopt},
      {"RTP/AVP/TCP;interleaved=3", Outcome::BadChannels, std::nullopt},
      {"RTP/AVP/TCP;interleaved=255-256", Outcome::BadChannels, std::nullopt},
      {"RTP/AVP/TCP;interleaved=x-y", Outcome::BadChannels, std::nullopt},
      {"", Outcome::Unsupported, std::nullopt},
  };
  for (const Case& test : cases) {
    const TransportChoice choice = chooseTransport(test.header);
    EXPECT_EQ(choice.outcome, test.outcome) << test.header;
    EXPECT_EQ(choice.requested, test.requested) << test.header;
  }
}

TEST(Transport, ChannelsAreThePlayersPairOrTheLowestFreeEvenPair) {
  ChannelsInUse inUse;
  // With no pair requested, the lowest even pair with both channels free is given. A requested
  // pair is honoured as is, even one starting on an odd channel like 5-6.
  EXPECT_EQ(allocateChannels(std::nullopt, inUse), (ChannelPair{0, 1}));
  EXPECT_EQ(allocateChannels(ChannelPair{5, 6}, inUse), (ChannelPair{5, 6}));
  inUse.set(0).set(1).set(3);
  // Channels 0, 1 and 3 are in use, so 0-1 and 2-3 are each blocked, giving 4-5. Getting 4-5 here
  // also shows the earlier grant of 5-6 left inUse unchanged.
  EXPECT_EQ(allocateChannels(std::nullopt, inUse), (ChannelPair{4, 5}));
  EXPECT_EQ(allocateChannels(ChannelPair{1, 2}, inUse), std::nullopt);
  // set() with no argument marks all channels, so no pair can be found.
  inUse.set();
  EXPECT_EQ(allocateChannels(std::nullopt, inUse), std::nullopt);

  // The ssrc is written as eight uppercase hex digits with leading zeros, so 0xFF becomes
  // 000000FF.
  EXPECT_EQ(transportReply({2, 3}, 0x0A1B2C3D), "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=0A1B2C3D");
  EXPECT_EQ(transportReply({0, 1}, 0xFF), "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=000000FF");
}

TEST(SetupPath, TrackIdOrFinalSlashIsRemoved) {
  struct Case {
    const char* url;
    bool ok;
    const char* path = "";
    const char* rawPath = "";
    std::optional<std::size_t> track = std::nullopt;
  };
  // path is percent-decoded once (%252B becomes %2B), while rawPath keeps the URL's own text. A
  // trailing trackID=N gives the track index, and a bare trailing slash gives no track. A query
  // before the track part is dropped, and an empty path becomes "/". A path ending in neither, or
  // with an empty or non-numeric id, is refused.
  const std::vector<Case> cases = {
      {"rtsp://h:1/abc/trackID=0", true, "/abc", "/abc", 0},
      {"rtsp://h/abc/trackID=3", true, "/abc", "/abc", 3},
      {"rtsp://h/a%252Bb/trackID=0", true, "/a%2Bb", "/a%252Bb", 0},
      {"rtsp://h/abc/", true, "/abc", "/abc", std::nullopt},
      {"rtsp://h/", true, "/", "/", std::nullopt},
      {"rtsp://h", true, "/", "/", std::nullopt},
      {"rtsp://h/abc?x=1/trackID=0", true, "/abc", "/abc", 0},
      {"rtsp://h/abc", false},
      {"rtsp://h/abc/trackID=x", false},
      {"rtsp://h/abc/trackID=", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.url);
    const auto url = parseRtspUrl(test.url);
    ASSERT_TRUE(url.ok());
    const auto target = setupTarget(*url);
    ASSERT_EQ(target.ok(), test.ok);
    if (!test.ok) continue;
    EXPECT_EQ(target->path, test.path);
    EXPECT_EQ(target->rawPath, test.rawPath);
    EXPECT_EQ(target->trackId, test.track);
  }
  // URLs with another scheme, an empty host, or a truncated percent escape are rejected before any
  // SETUP rule is applied.
  EXPECT_FALSE(parseRtspUrl("http://h/abc").ok());
  EXPECT_FALSE(parseRtspUrl("rtsp:///abc").ok());
  EXPECT_FALSE(parseRtspUrl("rtsp://h/a%2").ok());
  // A trailing slash is dropped, but a lone "/" stays.
  EXPECT_EQ(describePath("/abc/"), "/abc");
  EXPECT_EQ(describePath("/"), "/");
}

TEST(RandomAccess, PacketsWhosePresentationTimeEqualsDecodingTime) {
  struct Case {
    const char* name;
    Bytes payload;
    bool expected;
  };
  // The H.265 NAL type sits in bits 1 to 6 of the first byte, hence type << 1, with the second
  // header byte set to 1. VPS, SPS, PPS, IDR and CRA count; BLA, trailing slices and SEI do not.
  // Type 48 aggregates units, each preceded by a 16-bit length, and counts if any unit does.
  // Example: a 2-byte slice, then a 3-byte VPS, gives true. A length of 9 that overruns the packet
  // gives false. Type 49 fragments count only when the start bit 0x80 is set and the carried type
  // qualifies.
  const std::vector<Case> cases = {
      {"VPS", {32 << 1, 1, 0}, true},
      {"SPS", {33 << 1, 1, 0}, true},
      {"PPS", {34 << 1, 1, 0}, true},
      {"IDR_W_RADL", {19 << 1, 1, 0}, true},
      {"IDR_N_LP", {20 << 1, 1, 0}, true},
      {"CRA", {21 << 1, 1, 0}, true},
      {"BLA", {16 << 1, 1, 0}, false},
      {"trailing slice", {1 << 1, 1, 0}, false},
      {"SEI", {39 << 1, 1, 0}, false},
      {"aggregation with VPS", {48 << 1, 1, 0, 2, 1 << 1, 1, 0, 3, 32 << 1, 1, 9}, true},
      {"aggregation of slices", {48 << 1, 1, 0, 2, 1 << 1, 1, 0, 2, 1 << 1, 1}, false},
      {"aggregation with a bad length", {48 << 1, 1, 0, 9, 32 << 1, 1}, false},
      {"first fragment of an IDR", {49 << 1, 1, 0x80 | 19, 0}, true},
      {"later fragment of an IDR", {49 << 1, 1, 19, 0}, false},
      {"first fragment of a slice", {49 << 1, 1, 0x80 | 1, 0}, false},
      {"too short", {32 << 1}, false},
  };
  for (const Case& test : cases) EXPECT_EQ(h265PtsEqualsDts(test.payload), test.expected) << test.name;
}

TEST(RtpTime, AdvancesInNinetyKilohertzTicks) {
  // 40 ms at 90 kHz is 3600 ticks. 33333333 ns is 2999.99997 ticks, truncated to 2999.
  EXPECT_EQ(advanceRtpTime(0, 40ms), 3600u);
  EXPECT_EQ(advanceRtpTime(100, 33333333ns), 100u + 2999u);
  // Addition wraps modulo 2^32: 0xFFFFFFF0 plus 90000 ticks leaves 90000 - 16.
  EXPECT_EQ(advanceRtpTime(0xFFFFFFF0u, 1s), 90000u - 16u);
  // Three days of silence must not overflow the tick computation.
  EXPECT_EQ(advanceRtpTime(0, std::chrono::hours(72)), static_cast<std::uint32_t>(72ULL * 3600 * 90000));
  // A negative span moves the time back: 9000 - 9000 ticks gives 0.
  EXPECT_EQ(advanceRtpTime(9000, -100ms), 0u);

  const auto ntp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // One second after the reference adds 90000 ticks, and the expected value is then 9000 ticks
  // (100 ms) lower.
  EXPECT_EQ(rtpInfoTime(180000, ntp, ntp + 1s), 180000u + 90000u - 9000u);
}

TEST(SenderReport, IsTwentyEightBytesWithNtpTime) {
  // 2023-11-14 22:13:20.5 UTC.
  const auto ntp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + 500ms);
  // Arguments, in the order the bytes check them: SSRC, wall clock, RTP timestamp, packet count,
  // and octet count.
  const Bytes report = buildSenderReport(0x01020304, ntp, 0x0A0B0C0D, 7, 1300);
  const std::uint64_t ntpSeconds = 1700000000ULL + 2208988800ULL;
  // Byte 0x80 is version 2 with no report blocks, 200 is the packet type, and length 6 is 28 bytes
  // as 32-bit words minus one. NTP seconds count from 1900, 2208988800 seconds before the Unix
  // epoch, and a fraction of 0x80000000 is half a second. The tail is 0x0A0B0C0D, packet count 7,
  // and 1300 octets as 0x0514.
  const Bytes expected{0x80, 200, 0, 6, 1, 2, 3, 4,
                       static_cast<std::uint8_t>(ntpSeconds >> 24), static_cast<std::uint8_t>(ntpSeconds >> 16),
                       static_cast<std::uint8_t>(ntpSeconds >> 8), static_cast<std::uint8_t>(ntpSeconds),
                       0x80, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 7, 0, 0, 0x05, 0x14};
  EXPECT_EQ(report, expected);
}

TEST(Sessions, IdsAreRandomUuidsAndHeadersCarryTheTimeout) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newSessionId();
    // 32 lowercase hex digits without hyphens, with the version nibble 4 and the variant nibble 8
    // to b, as in a random UUID. The set check then requires all 100 to differ.
    ASSERT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  // The advertised timeout is below the real one: 60 s gives 55. A 2 s timeout gives 1 rather than
  // a value at or below zero.
  EXPECT_EQ(sessionHeaderValue("abc", 60s), "abc;timeout=55");
  EXPECT_EQ(sessionHeaderValue("abc", 2s), "abc;timeout=1");
  // Reading an id back trims blanks and drops everything from the first ';'.
  EXPECT_EQ(sessionIdOf(" abc ;timeout=55"), "abc");
}

TEST(Description, LeavesOutAbsentParameterSets) {
  // The constructor order is VPS, SPS, PPS, as the results show: the middle set yields sprop-sps.
  // Empty sets are left out, and the present ones appear as base64, joined by "; ".
  H265Format format({{}, {0x42, 0x01, 0x01}, {}});
  EXPECT_EQ(format.fmtpParameters(), "sprop-sps=QgEB");
  format.setParameterSets({{0x40, 0x01}, {}, {0x44, 0x01}});
  EXPECT_EQ(format.fmtpParameters(), "sprop-pps=RAE=; sprop-vps=QAE=");

  SessionDescription description;
  auto media = std::make_shared<Media>();
  media->formats.push_back(std::make_shared<H265Format>(ParameterSets{}));
  description.medias.push_back(media);
  // A format with no parameter sets still gets its rtpmap line, with payload type 96 at 90000 Hz.
  // It is the last line, so no fmtp line follows.
  EXPECT_THAT(buildSdp(description), ::testing::EndsWith("a=rtpmap:96 H265/90000\r\n"));
}

}  // namespace
}  // namespace veltra::rtsp
