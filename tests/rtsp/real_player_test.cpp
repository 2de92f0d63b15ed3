// A real player against the server: ffprobe must get through DESCRIBE,
// SETUP and PLAY and recognise the H.265 stream from a clip made with
// libx265 at test time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/shell.h"
#include "rtsp/server_fixture.h"

namespace veltra::testing {
namespace {

using namespace std::chrono_literals;

using testsupport::haveTool;
// Returns the command's combined output as a string; the ffmpeg call below ignores it, and the
// clip file is checked instead.
const auto run = testsupport::runCommand;

// NAL units of an Annex B byte stream, start codes removed.
std::vector<Bytes> splitAnnexB(const Bytes& stream) {
  // start holds npos until the first start code is seen, so any bytes before it are dropped.
  std::vector<Bytes> units;
  std::size_t start = std::string::npos;
  // The bound i + 3 <= size keeps the three-byte start-code check inside the stream.
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (start != std::string::npos) {
        // A new start code closes the previous unit. Zero bytes just before it are trimmed, which
        // also covers the leading zero of a four-byte start code.
        std::size_t end = i;
        while (end > start && stream[end - 1] == 0) --end;  // trailing zero of a 4-byte start code
        units.emplace_back(stream.begin() + static_cast<long>(start), stream.begin() + static_cast<long>(end));
      }
      // The unit begins after 00 00 01, and i += 2 plus the loop's ++i resumes the scan there: a
      // start code at 4 gives start 7 and next i 7.
      start = i + 3;
      i += 2;
    }
  }
  // The last unit has no start code after it and runs to the end of the stream.
  if (start != std::string::npos) units.emplace_back(stream.begin() + static_cast<long>(start), stream.end());
  return units;
}

// The H.265 NAL header keeps the type in bits 1 to 6 of its first byte, so 0x40, 0x42 and 0x44
// give 32, 33 and 34. The unit must not be empty.
unsigned nalType(const Bytes& unit) { return (unit[0] >> 1) & 0x3F; }

// Single NAL unit packets and fragmentation units, enough for this test.
std::vector<rtp::Packet> packetize(const Bytes& unit, std::uint16_t& sequence, std::uint32_t timestamp, bool last) {
  constexpr std::size_t maxPayload = 1200;
  std::vector<rtp::Packet> packets;
  // sequence is taken by reference, so numbering carries on across calls and across the fragments
  // of one unit.
  auto stamp = [&](rtp::Packet& packet) {
    packet.setPayloadType(96);
    packet.setSequenceNumber(sequence++);
    packet.setTimestamp(timestamp);
  };
  if (unit.size() <= maxPayload) {
    rtp::Packet packet(unit.size());
    std::copy(unit.begin(), unit.end(), packet.mutablePayload().begin());
    stamp(packet);
    packet.setMarker(last);
    packets.push_back(std::move(packet));
    return packets;
  }
  // Fragments start after the two-byte NAL header and carry at most 1197 bytes, leaving room for
  // three header bytes. A 3000-byte unit gives pieces of 1197, 1197 and 604 from offsets 2, 1199
  // and 2396.
  for (std::size_t at = 2; at < unit.size(); at += maxPayload - 3) {
    const std::size_t piece = std::min(maxPayload - 3, unit.size() - at);
    rtp::Packet packet(3 + piece);
    auto payload = packet.mutablePayload();
    // The mask 0x81 keeps the forbidden bit and the top layer-id bit of the original header, and
    // type 49 goes in between; the second header byte is copied unchanged.
    payload[0] = static_cast<std::uint8_t>((unit[0] & 0x81) | (49 << 1));
    payload[1] = unit[1];
    const bool first = at == 2;
    const bool end = at + piece == unit.size();
    // 0x80 marks the first fragment and 0x40 the last, and the low bits carry the real NAL type so
    // the receiver can rebuild the header.
    payload[2] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | nalType(unit));
    std::copy(unit.begin() + static_cast<long>(at), unit.begin() + static_cast<long>(at + piece), payload.begin() + 3);
    stamp(packet);
    packet.setMarker(last && end);
    packets.push_back(std::move(packet));
  }
  return packets;
}

TEST_F(RtspServerTest, FfprobeRecognisesTheStream) {
  if (!haveTool("ffmpeg") || !haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const std::filesystem::path clip =
      std::filesystem::path(::testing::TempDir()) / ("clip_" + std::to_string(::getpid()) + ".h265");
  // One second at 25 frames per second with keyint=25; hevc_mp4toannexb ensures the file holds
  // start codes that splitAnnexB can cut.
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx265 "
      "-x265-params keyint=25:log-level=none -bsf:v hevc_mp4toannexb -f hevc " +
      clip.string() + " 2>&1");
  std::ifstream in(clip, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is removed before the check, so a failed ffmpeg run shows up only as an empty stream.
  std::filesystem::remove(clip);
  ASSERT_FALSE(stream.empty()) << "ffmpeg made no clip";

  const std::vector<Bytes> units = splitAnnexB(stream);
  rtsp::ParameterSets sets;
  for (const Bytes& unit : units) {
    if (nalType(unit) == 32 && sets.vps.empty()) sets.vps = unit;
    if (nalType(unit) == 33 && sets.sps.empty()) sets.sps = unit;
    if (nalType(unit) == 34 && sets.pps.empty()) sets.pps = unit;
  }
  ASSERT_FALSE(sets.vps.empty() || sets.sps.empty() || sets.pps.empty());

  // The server must be running before the stream initialises, as StreamNeedsARunningServer shows.
  startServer();
  TestStream camera = makeH265Stream(*server, sets);
  ASSERT_TRUE(camera.stream->initialize().ok());
  handler.add("/clip", camera.stream);

  // Feed the clip in a loop at its frame rate while ffprobe watches.
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    std::uint16_t sequence = 1;
    std::uint32_t timestamp = 0;
    while (!done) {
      for (const Bytes& unit : units) {
        if (done) break;
        // Types below 32 are slices. Each one ends a picture with the marker, then the clock moves
        // 3600 ticks (90000 / 25) and the thread sleeps one 40 ms frame.
        const bool vcl = nalType(unit) < 32;
        for (rtp::Packet& packet : packetize(unit, sequence, timestamp, vcl)) {
          // A failed ASSERT here returns only from the feeder's lambda, which ends the feed while
          // the test goes on.
          ASSERT_TRUE(camera.stream->writePacket(*camera.media, std::move(packet), std::chrono::system_clock::now()).ok());
        }
        if (vcl) {
          timestamp += 3600;
          std::this_thread::sleep_for(40ms);
        }
      }
    }
  });
  // timeout bounds ffprobe at 60 s. TCP is asked for because the server refuses UDP-only SETUP,
  // and csv=p=0 prints just codec, width and height.
  const std::string output = run("timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries "
                                 "stream=codec_name,width,height -of csv=p=0 rtsp://127.0.0.1:" +
                                 std::to_string(server->port()) + "/clip 2>&1");
  done = true;
  feeder.join();
  EXPECT_EQ(output, "hevc,320,240\n");
  // DESCRIBE and SETUP go through MapHandler::find, which records the path; PLAY does not.
  EXPECT_GE(handler.seenPaths().size(), 2u) << "DESCRIBE and SETUP reached the handler";
}

}  // namespace
}  // namespace veltra::testing
