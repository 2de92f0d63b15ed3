/*
 * Tests assembleH265AccessUnit, which turns each list of H265 NAL units from the reassembler into
 * the units to send. It stores parameter sets in the camera's forwardDevice record and holds
 * everything back until a key picture. It puts the stored VPS, SPS and PPS in front of key
 * pictures and stamps a 90 kHz RTP timestamp. The fixture feeds hand-made units and compares the
 * units in sending order. Other tests call the timing and prefix helpers directly, and
 * CameraStream runs a real RTSP server with a test player to check stream creation and the RTP
 * packets on the wire.
 */
#include "relay/access_unit.h"

#include <gtest/gtest.h>

#include "rtp/h265_depacketizer.h"
#include "rtsp/server_fixture.h"
#include "rtsp/test_player.h"
#include "server/rtsp_service.h"

namespace veltra {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A NAL unit of `type` with first_slice_segment_in_pic_flag = `first` (for
// VCL units), distinguishable by `tag`.
Bytes nal(int type, std::uint8_t tag = 0, bool first = true) {
  // The first byte holds the type in bits 1-6. The second byte gives layer 0 and temporal id 1.
  // The top bit of the third byte is the first-slice flag. For example, nal(19, 5) is {0x26, 1,
  // 0x80, 5}.
  return Bytes{static_cast<std::uint8_t>(type << 1), 1, static_cast<std::uint8_t>(first ? 0x80 : 0x00), tag};
}
Bytes slice(int type, std::uint8_t tag) { return nal(type, tag, true); }
Bytes continuation(int type, std::uint8_t tag) { return nal(type, tag, false); }

std::vector<Bytes> toBytes(const std::vector<ByteSpan>& units) {
  std::vector<Bytes> out;
  for (ByteSpan u : units) out.emplace_back(u.begin(), u.end());
  return out;
}

// A list of units as the reassembler hands them over.
struct UnitList {
  // The views point into units' elements and source is built over views. This relies on the fields
  // being declared in this order, so that each one is built before the next uses it.
  explicit UnitList(std::vector<Bytes> list) : units(std::move(list)), views(units.begin(), units.end()), source(views) {}
  std::vector<Bytes> units;
  std::vector<ByteSpan> views;
  rtp::NaluSpans source;
};

// The units of `out` in sending order.
std::vector<Bytes> sentUnits(const rtp::NaluSource& list, const OutgoingAccessUnit& out) {
  // The result refers back into list. Each unit is therefore copied out with toBytes, so the
  // vector stays valid after list is gone.
  const OutgoingUnits units(list, out);
  std::vector<Bytes> bytes;
  for (std::size_t i = 0; i < units.size(); ++i) bytes.push_back(units.at(i).toBytes());
  return bytes;
}

// Times are offsets from a default TimePoint, and both clocks move by the same amount.
TimePoint at(nanoseconds monotonic) {
  TimePoint t;
  t.monotonic += monotonic;
  t.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(monotonic);
  return t;
}

class AccessUnitAssembly : public ::testing::Test {
 protected:
  AccessUnitAssembly() : server_(rtsp::ServerSettings{}) {}

  // The record of a camera whose stream exists, as after stream creation.
  void streamReady() {
    // The tags A1-A3 let a test tell the stored sets apart from sets that arrive in a list.
    fd_.ready = true;
    fd_.vps = nal(32, 0xA1);
    fd_.sps = nal(33, 0xA2);
    fd_.pps = nal(34, 0xA3);
  }

  // Units that would be sent for `nalus` at `now`, or nothing.
  std::optional<std::vector<Bytes>> send(const std::vector<Bytes>& nalus, TimePoint now = at(milliseconds(1))) {
    const UnitList list(nalus);
    auto out = assembleH265AccessUnit(list.source, server_, fd_, video_, now);
    if (!out) return std::nullopt;
    lastTimestamp_ = out->timestamp;
    lastStartsKeyPicture_ = out->startsKeyPicture();
    return sentUnits(list.source, *out);
  }

  rtsp::Server server_;
  forwardDevice fd_;
  Video video_;
  std::uint32_t lastTimestamp_ = 0;
  bool lastStartsKeyPicture_ = false;
};

TEST_F(AccessUnitAssembly, NothingIsSentBeforeTheStreamExists) {
  // No parameter sets yet: even a key frame is dropped, and no stream is tried.
  EXPECT_EQ(send({slice(19, 1)}), std::nullopt);
  EXPECT_FALSE(fd_.ready);
  // Parameter sets are stored even from a list that is not sent.
  EXPECT_EQ(send({nal(32, 1), nal(33, 2), nal(34, 3)}), std::nullopt);
  EXPECT_EQ(fd_.vps, nal(32, 1));
  EXPECT_EQ(fd_.sps, nal(33, 2));
  EXPECT_EQ(fd_.pps, nal(34, 3));
}

TEST_F(AccessUnitAssembly, KeyFrameGateAndParameterSetPrefix) {
  streamReady();
  EXPECT_EQ(send({slice(1, 1)}), std::nullopt) << "waiting for a key frame";
  // A list holding only an access unit delimiter (35) and an SEI (39) has no VCL unit, so nothing
  // is sent.
  EXPECT_EQ(send({nal(35), nal(39)}), std::nullopt);

  // Single-slice pictures, as the reassembler hands them over: the previous
  // picture's slice, then this picture's parameter sets, SEI and slice.
  const std::vector<Bytes> keyUnit = {slice(1, 2), nal(32, 0xB1), nal(33, 0xB2), nal(34, 0xB3), nal(39, 4), slice(19, 5)};
  EXPECT_EQ(send(keyUnit), (std::vector<Bytes>{nal(32, 0xB1), nal(33, 0xB2), nal(34, 0xB3), nal(32, 0xB1),
                                                nal(33, 0xB2), nal(34, 0xB3), nal(39, 4), slice(19, 5)}))
      << "the gate opens: stored sets (updated from this list), then the key picture's own units; the slice "
         "of the picture before, whose references were never sent, is left out";
  EXPECT_TRUE(fd_.seenKeyFrame);
  EXPECT_TRUE(lastStartsKeyPicture_);

  // Streaming: a picture before the key picture stays in front, and the
  // stored sets go right before the key picture's own units.
  EXPECT_EQ(send({slice(1, 2), nal(32, 0xB1), nal(39, 4), slice(19, 5)}),
            (std::vector<Bytes>{slice(1, 2), nal(32, 0xB1), nal(33, 0xB2), nal(34, 0xB3), nal(32, 0xB1), nal(39, 4),
                                slice(19, 5)}));

  // Here the key picture leads the list, so the prefix goes first. It uses the B1-B3 sets stored
  // earlier, not the A1-A3 sets from streamReady. The suffix SEI (40) and delimiter (35) pass
  // through.
  EXPECT_EQ(send({slice(19, 5), nal(40, 6), nal(35, 7), slice(1, 8)}),
            (std::vector<Bytes>{fd_.vps, fd_.sps, fd_.pps, slice(19, 5), nal(40, 6), nal(35, 7), slice(1, 8)}));
  EXPECT_EQ(send({slice(1, 9)}), std::vector<Bytes>{slice(1, 9)});
  EXPECT_FALSE(lastStartsKeyPicture_);
  EXPECT_EQ(send({nal(39, 1), nal(35, 2)}), std::nullopt) << "no VCL unit: never sent";
  // Type 36, type 48 and a one-byte unit are dropped. The slice is still sent.
  EXPECT_EQ(send({nal(36), nal(48), Bytes{0x02}, slice(1, 3)}), std::vector<Bytes>{slice(1, 3)})
      << "other types and short units left out";
}

TEST_F(AccessUnitAssembly, WhichTypesAreKeyFrames) {
  streamReady();
  for (int type = 0; type < 32; ++type) {
    // The gate is closed again before each type, so only a type from 16 to 23 can open it.
    fd_.seenKeyFrame = false;
    EXPECT_EQ(send({slice(type, 1)}).has_value(), type >= 16 && type <= 23) << type;
  }
}

TEST_F(AccessUnitAssembly, FormatAnnouncesTheParameterSetsOfTheLatestKeyFrame) {
  streamReady();
  fd_.h265Format = std::make_shared<rtsp::H265Format>(rtsp::ParameterSets{});
  // The announced sets merge the list with the store: the SPS comes from the list (C2), and the
  // VPS and PPS from the record.
  ASSERT_TRUE(send({nal(33, 0xC2), slice(20, 1)}));
  rtsp::ParameterSets sets = fd_.h265Format->parameterSets();
  EXPECT_EQ(sets.vps, nal(32, 0xA1));
  EXPECT_EQ(sets.sps, nal(33, 0xC2));
  EXPECT_EQ(sets.pps, nal(34, 0xA3));

  // A new SPS arriving with a non-key picture is stored but not announced yet.
  ASSERT_TRUE(send({nal(33, 0xD2), slice(1, 2)}));
  EXPECT_EQ(fd_.h265Format->parameterSets().sps, nal(33, 0xC2));
}

TEST_F(AccessUnitAssembly, SlicesOfMultiSlicePictures) {
  streamReady();
  fd_.h265Format = std::make_shared<rtsp::H265Format>(rtsp::ParameterSets{});
  const std::vector<Bytes> params = {fd_.vps, fd_.sps, fd_.pps};

  // Continuation slices of a key picture do not open the gate.
  EXPECT_EQ(send({continuation(19, 1), continuation(19, 2)}), std::nullopt);

  // The gate opens: the tail of the picture before is left out, since its
  // start was never sent.
  EXPECT_EQ(send({continuation(1, 3), nal(32, 0xA1), nal(33, 0xA2), nal(34, 0xA3), slice(19, 4), continuation(19, 5)}),
            (std::vector<Bytes>{params[0], params[1], params[2], nal(32, 0xA1), nal(33, 0xA2), nal(34, 0xA3), slice(19, 4),
                                continuation(19, 5)}));

  // Streaming: the tail of the key picture goes out as is, without a prefix
  // and without touching the format.
  fd_.h265Format->setParameterSets({});
  EXPECT_EQ(send({continuation(19, 6), slice(1, 7), continuation(1, 8)}),
            (std::vector<Bytes>{continuation(19, 6), slice(1, 7), continuation(1, 8)}));
  EXPECT_TRUE(fd_.h265Format->parameterSets().vps.empty());

  // The next key picture: the previous picture's tail stays in front and the
  // stored sets go right after it.
  EXPECT_EQ(send({continuation(1, 9), continuation(1, 10), nal(39, 11), slice(21, 12), continuation(21, 13)}),
            (std::vector<Bytes>{continuation(1, 9), continuation(1, 10), params[0], params[1], params[2], nal(39, 11),
                                slice(21, 12), continuation(21, 13)}));
  EXPECT_EQ(fd_.h265Format->parameterSets().vps, params[0]);
}

TEST_F(AccessUnitAssembly, OversizedParameterSetsAreNeitherStoredNorSent) {
  streamReady();
  Bytes hugeVps = nal(32, 0xEE);
  // This VPS is one byte over maxParameterSetSize, and the SPS is exactly at the limit. The VPS is
  // dropped from both the store and the list, so the prefix uses the stored A1. The SPS is stored
  // and sent twice: once in the prefix and once as the list's own unit.
  hugeVps.resize(maxParameterSetSize + 1, 0x11);
  Bytes largestSps = nal(33, 0xDD);
  largestSps.resize(maxParameterSetSize, 0x22);
  EXPECT_EQ(send({hugeVps, largestSps, slice(19, 1)}),
            (std::vector<Bytes>{nal(32, 0xA1), largestSps, nal(34, 0xA3), largestSps, slice(19, 1)}));
  EXPECT_EQ(fd_.vps, nal(32, 0xA1));
  EXPECT_EQ(fd_.sps, largestSps);
  // An oversized set is also dropped from a list without a key picture, while its slice still goes
  // out.
  EXPECT_EQ(send({slice(1, 2), hugeVps}), std::vector<Bytes>{slice(1, 2)});
}

TEST_F(AccessUnitAssembly, ShortVclUnitCountsAsBeginningAPicture) {
  streamReady();
  // A two-byte unit has no byte for the first-slice flag, yet it still counts as starting a
  // picture and opens the gate.
  const Bytes twoByteIdr = {19 << 1, 1};
  EXPECT_EQ(send({twoByteIdr}), (std::vector<Bytes>{fd_.vps, fd_.sps, fd_.pps, twoByteIdr}));
}

// The first stamp uses the stored 0. 40 ms later adds 3600. The unsent list at 1060 ms leaves
// lastTimestamp_ untouched. At 1080 ms the stamp is 7200, which is 40 ms past the stamp at 1040
// ms.
TEST_F(AccessUnitAssembly, TimestampsFollowTheClockAndSurviveReconnection) {
  streamReady();
  fd_.rtpTimestamp = 0;
  ASSERT_TRUE(send({slice(19, 1)}, at(milliseconds(1000))));
  EXPECT_EQ(lastTimestamp_, 0u);
  ASSERT_TRUE(send({slice(1, 2)}, at(milliseconds(1040))));
  EXPECT_EQ(lastTimestamp_, 3600u);
  EXPECT_EQ(send({nal(39)}, at(milliseconds(1060))), std::nullopt) << "an unsent list stamps nothing";
  ASSERT_TRUE(send({slice(1, 3)}, at(milliseconds(1080))));
  EXPECT_EQ(lastTimestamp_, 7200u);

  // The reset clears the key-frame gate, the started flag and the last frame time, but keeps
  // ready, so the stream itself survives.
  resetForwardTiming(fd_);
  EXPECT_FALSE(fd_.seenKeyFrame);
  EXPECT_FALSE(fd_.rtpStarted);
  EXPECT_TRUE(fd_.lastFrameAt.isZero());
  EXPECT_TRUE(fd_.ready);
  EXPECT_EQ(send({slice(1, 4)}, at(milliseconds(9000))), std::nullopt) << "a key frame is needed again";
  ASSERT_TRUE(send({slice(19, 5)}, at(milliseconds(9100))));
  // After the reset, the 8 seconds since the last stamp are not counted. The key picture repeats
  // 7200, and 20 ms later adds 1800.
  EXPECT_EQ(lastTimestamp_, 7200u) << "the first after a reset repeats the last timestamp";
  ASSERT_TRUE(send({slice(1, 6)}, at(milliseconds(9120))));
  EXPECT_EQ(lastTimestamp_, 7200u + 1800u);
}

// There are 90000 ticks per second. 33,333,333 ns gives 2999.99997, which is cut to 2999, and the
// negative case is cut toward zero the same way. The 100-year case expects the exact count, even
// though that span in nanoseconds times 90000 is beyond 64 bits.
TEST(RtpTiming, Ticks) {
  EXPECT_EQ(rtpTicks(milliseconds(40)), 3600);
  EXPECT_EQ(rtpTicks(nanoseconds(33'333'333)), 2999);
  EXPECT_EQ(rtpTicks(milliseconds(500)), 45000);
  EXPECT_EQ(rtpTicks(nanoseconds(1)), 0);
  EXPECT_EQ(rtpTicks(nanoseconds(-33'333'333)), -2999);
  EXPECT_EQ(rtpTicks(std::chrono::hours(24 * 365 * 100)), 90000LL * 3600 * 24 * 365 * 100);
}

// Each case gets a fresh record, so the first call returns the stored 100 unchanged. The second
// call adds the ticks for the gap. Gaps of 0, of more than 500 ms, or below zero add 3600 (40 ms),
// while 1 ns is in range and adds 0.
TEST(RtpTiming, IntervalsOutsideOneNanosecondToHalfASecondCountAs40ms) {
  struct Case {
    nanoseconds elapsed;
    std::uint32_t ticks;
  };
  const Case cases[] = {
      {milliseconds(40), 3600},  {nanoseconds(33'333'333), 2999},    {milliseconds(500), 45000},
      {nanoseconds(1), 0},       {nanoseconds(0), 3600},             {milliseconds(500) + nanoseconds(1), 3600},
      {milliseconds(2000), 3600}, {-milliseconds(5), 3600},
  };
  for (const Case& c : cases) {
    forwardDevice fd;
    fd.rtpTimestamp = 100;
    EXPECT_EQ(nextRTPTimestamp(fd, at(milliseconds(10))), 100u) << "first stamp after start";
    EXPECT_EQ(nextRTPTimestamp(fd, at(milliseconds(10) + c.elapsed)), 100u + c.ticks) << c.elapsed.count();
  }
}

TEST(RtpTiming, TimestampWrapsModulo2To32) {
  forwardDevice fd;
  fd.rtpTimestamp = 0xFFFFFFFFu - 1000;
  nextRTPTimestamp(fd, at(milliseconds(0)));
  // 0xFFFFFFFF - 1000 plus 3600 passes 2^32 by 2599, which is 3600 - 1001.
  EXPECT_EQ(nextRTPTimestamp(fd, at(milliseconds(40))), 3600u - 1001u);
}

TEST(ParameterSets, AppendedInFrontOfTheAccessUnit) {
  forwardDevice fd;
  fd.vps = nal(32, 1);
  fd.pps = nal(34, 3);
  const std::vector<Bytes> unit = {slice(19, 4)};
  const std::vector<ByteSpan> views(unit.begin(), unit.end());
  // Only the sets that are present go in front: with no SPS stored, the result is VPS, PPS, then
  // the slice.
  EXPECT_EQ(toBytes(appendH265ParameterSets(fd, views)), (std::vector<Bytes>{nal(32, 1), nal(34, 3), slice(19, 4)}))
      << "an absent SPS is left out";
}

// With the real server and a player: stream creation, and the RTP packets a
// player receives.
class CameraStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listening on ":0" lets the system choose the port. The record is registered in the global
    // forwardDevices map under the test's own name, with forwardMu held, so tests do not share a
    // device.
    server_ = std::make_unique<rtsp::Server>(rtsp::ServerSettings{.listenAddress = ":0", .handler = &handler_});
    ASSERT_TRUE(server_->start().ok());
    fd_ = std::make_shared<forwardDevice>();
    fd_->rtspAddr = ":" + std::to_string(server_->port());
    fd_->h265Encoder = std::make_unique<rtp::H265Packetizer>(rtp::H265Packetizer::Settings{});
    ASSERT_TRUE(fd_->h265Encoder->init().ok());
    video_.Name = "cam";
    video_.DeviceId = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::unique_lock lock(forwardMu);
    forwardDevices[video_.DeviceId] = fd_;
  }
  void TearDown() override { server_->close(); }

  std::string url(const std::string& suffix = "") const {
    return "rtsp://127.0.0.1:" + std::to_string(server_->port()) + "/" + video_.DeviceId + suffix;
  }

  void forward(const std::vector<Bytes>& nalus) {
    const UnitList list(nalus);
    forwardH265AccessUnit(list.source, *server_, *fd_, video_);
  }

  rtspHandler handler_;
  std::unique_ptr<rtsp::Server> server_;
  std::shared_ptr<forwardDevice> fd_;
  Video video_;
};

TEST_F(CameraStream, ParameterSetsAloneCreateTheStreamButSendNothing) {
  testing::TestPlayer player(server_->port());
  // The player gets 404 until the parameter sets create the stream, and 200 afterwards.
  EXPECT_EQ(player.request("DESCRIBE", url()).status, 404);
  forward({nal(32, 1), nal(33, 2), nal(34, 3)});
  EXPECT_TRUE(fd_->ready);
  ASSERT_TRUE(fd_->stream && fd_->media && fd_->h265Format);
  EXPECT_EQ(fd_->h265Format->parameterSets().sps, nal(33, 2));
  // Parameter sets alone carry no VCL unit, so no timestamp was stamped.
  EXPECT_FALSE(fd_->rtpStarted) << "nothing was stamped";
  EXPECT_EQ(player.request("DESCRIBE", url()).status, 200);
}

TEST_F(CameraStream, KeyFrameBeforeTheStreamExistsIsSentInTheSameCall) {
  const UnitList list({nal(32, 1), nal(33, 2), nal(34, 3), slice(19, 4)});
  // The stream does not exist yet. This one call creates it and returns the key picture with its
  // prefix.
  const auto out = assembleH265AccessUnit(list.source, *server_, *fd_, video_, TimePoint::now());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(fd_->ready);
  EXPECT_EQ(sentUnits(list.source, *out), (std::vector<Bytes>{nal(32, 1), nal(33, 2), nal(34, 3), nal(32, 1),
                                                              nal(33, 2), nal(34, 3), slice(19, 4)}));
}

TEST_F(CameraStream, PlayerReceivesEachAccessUnitWithOneTimestampAndTheMarkerOnItsLastPacket) {
  forward({nal(32, 1), nal(33, 2), nal(34, 3)});
  testing::TestPlayer player(server_->port());
  const testing::RtspReply setup =
      player.request("SETUP", url("/trackID=0"), {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  ASSERT_EQ(setup.status, 200);
  ASSERT_EQ(player.request("PLAY", url("/"), {{"Session", setup.header("Session").substr(0, 32)}}).status, 200);

  // At 3000 bytes, the IDR cannot fit in one packet, since each packet is at most 1212 bytes
  // including its 12-byte RTP header.
  Bytes bigIdr = slice(19, 9);
  bigIdr.resize(3000, 0x5A);
  const std::vector<std::vector<Bytes>> sent = {
      {slice(1, 1)},                                       // dropped: no key frame yet
      {nal(32, 1), nal(33, 2), nal(34, 3), bigIdr},         // key frame
      {slice(1, 5), nal(39, 6)},                           // one aggregation packet
  };
  for (const auto& au : sent) forward(au);

  const std::vector<std::vector<Bytes>> expected = {
      {nal(32, 1), nal(33, 2), nal(34, 3), nal(32, 1), nal(33, 2), nal(34, 3), bigIdr},
      {slice(1, 5), nal(39, 6)},
  };
  // lastSeq is kept across access units, so sequence numbers must run on without a gap, wrapping
  // at 16 bits.
  std::optional<std::uint16_t> lastSeq;
  for (const auto& au : expected) {
    testing::H265Depacketizer reader;
    std::optional<std::uint32_t> timestamp;
    bool marker = false;
    // Packets are read until the marker bit is set. Every packet of one access unit must carry
    // payload type 96, the same timestamp, and the SSRC of the stream for this format.
    while (!marker) {
      const auto frame = player.readFrame(0);
      ASSERT_TRUE(frame.has_value()) << "no RTP packet";
      const auto& wire = frame->payload;
      ASSERT_GE(wire.size(), 12u);
      ASSERT_LE(wire.size(), 1212u);
      EXPECT_EQ(wire[1] & 0x7F, 96);
      const auto seq = static_cast<std::uint16_t>(wire[2] << 8 | wire[3]);
      if (lastSeq) {
        EXPECT_EQ(seq, static_cast<std::uint16_t>(*lastSeq + 1));
      }
      lastSeq = seq;
      const std::uint32_t ts = testing::readU32(wire, 4);
      if (timestamp) {
        EXPECT_EQ(ts, *timestamp);
      }
      timestamp = ts;
      EXPECT_EQ(testing::readU32(wire, 8), fd_->stream->ssrc(*fd_->h265Format));
      marker = (wire[1] & 0x80) != 0;
      ASSERT_TRUE(reader.add(std::span(wire).subspan(12)));
    }
    // The reassembled units must match exactly, which also shows that the first list, with no key
    // picture, put nothing on the wire.
    EXPECT_EQ(reader.units(), au);
  }
}

}  // namespace
}  // namespace veltra
