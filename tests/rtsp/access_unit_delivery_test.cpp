// Delivery by access unit over real loopback sockets: where a player starts,
// units that arrive whole or not at all, and what a player that falls
// behind loses.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "rtsp/server_fixture.h"

namespace veltra::testing {
namespace {

using namespace std::chrono_literals;

class AccessUnitDelivery : public RtspServerTest {
 protected:
  void write(const TestStream& camera, rtp::PacketRun packets, std::optional<std::size_t> decodingStart) {
    ASSERT_TRUE(camera.stream->writeAccessUnit(*camera.media, std::move(packets), decodingStart,
                                               std::chrono::system_clock::now())
                    .ok());
  }

  // Sequence numbers of the next `count` RTP packets.
  std::vector<std::uint16_t> receive(TestPlayer& player, std::size_t count) {
    std::vector<std::uint16_t> received;
    while (received.size() < count) {
      const auto frame = player.readFrame(0);
      if (!frame) break;
      received.push_back(sequenceNumberOf(*frame));
    }
    return received;
  }
};

std::vector<std::uint16_t> range(std::uint16_t first, std::uint16_t last) {
  std::vector<std::uint16_t> numbers;
  for (std::uint16_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

TEST_F(AccessUnitDelivery, PlayerStartsAtTheDecodingStartOfAUnitAndThenGetsEveryUnit) {
  startServer();
  const TestStream camera = addCamera("cam");
  TestPlayer player(server->port());
  play(player, "cam");

  write(camera, makeUnit(10, 3), std::nullopt);  // no start: nothing for a new player
  // The tail of an earlier picture in packets 20 and 21, then where decoding
  // can start: the player gets the unit from packet 22 on.
  write(camera, makeUnit(20, 5), 2);
  write(camera, makeUnit(30, 2), std::nullopt);
  EXPECT_EQ(receive(player, 5), (std::vector<std::uint16_t>{22, 23, 24, 30, 31}));

  // Once started, a unit with a decoding start comes whole.
  write(camera, makeUnit(40, 3), 1);
  EXPECT_EQ(receive(player, 3), (std::vector<std::uint16_t>{40, 41, 42}));
}

TEST_F(AccessUnitDelivery, KeyFrameLargerThanTheQueueBoundArrivesWhole) {
  startServer();
  const TestStream camera = addCamera("cam");
  TestPlayer player(server->port());
  play(player, "cam");

  // 400 packets, far beyond the 256 a player may have waiting: the bound
  // counts what already waits, so a player that keeps up gets all of it.
  // The next unit comes once the key frame is on its way, as a camera's next
  // picture would.
  std::uint16_t next = 1000;
  for (int round = 0; round < 3; ++round) {
    write(camera, makeUnit(next, 400, 19), 0);
    std::vector<std::uint16_t> received = receive(player, 1);
    write(camera, makeUnit(static_cast<std::uint16_t>(next + 400), 2), std::nullopt);
    const std::vector<std::uint16_t> rest = receive(player, 401);
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(received, range(next, static_cast<std::uint16_t>(next + 401))) << "round " << round;
    next = static_cast<std::uint16_t>(next + 402);
  }
}

TEST_F(AccessUnitDelivery, PlayerThatFallsBehindLosesWholeUnitsAndResumesWhereDecodingCanStart) {
  startServer();
  const TestStream camera = addCamera("cam");
  TestPlayer stalled(server->port(), 4096);
  play(stalled, "cam");

  ::testing::internal::CaptureStderr();
  // Units of 10 packets, a decoding start every 5th unit: unit u holds
  // packets 10u to 10u + 9. The first 400 make about 4 MB, far more than the
  // socket buffers and the queue hold.
  auto writeUnit = [&](int u) {
    const bool key = u % 5 == 0;
    write(camera, makeUnit(static_cast<std::uint16_t>(u * 10), 10, key ? 19 : 1),
          key ? std::optional<std::size_t>(0) : std::nullopt);
  };
  constexpr int stalledUnits = 400;
  for (int u = 0; u < stalledUnits; ++u) writeUnit(u);

  // The player reads again; it gets the stream again from a decoding start.
  std::vector<std::uint16_t> received;
  std::atomic<bool> caughtUp{false};
  std::thread reader([&] {
    while (const auto frame = stalled.readFrame(0)) {
      received.push_back(sequenceNumberOf(*frame));
      if (received.back() >= stalledUnits * 10 && received.back() % 10 == 9) break;
    }
    caughtUp = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int u = stalledUnits; !caughtUp && std::chrono::steady_clock::now() < deadline; ++u) {
    writeUnit(u);
    std::this_thread::sleep_for(5ms);
  }
  reader.join();
  server->close();  // writes out the server's pending lines on standard error
  const std::string errors = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), 0);
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < received.size(); ++i) {
    if (received[i] == static_cast<std::uint16_t>(received[i - 1] + 1)) continue;
    ++gaps;
    EXPECT_EQ(received[i - 1] % 10, 9) << "a unit cut after packet " << received[i - 1];
    EXPECT_EQ(received[i] % 50, 0) << "resumed at packet " << received[i] << ", not at a decoding start";
  }
  EXPECT_GE(gaps, 1u) << "the player never fell behind";

  const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} write queue is full\n");
  const auto lines = std::distance(std::sregex_iterator(errors.begin(), errors.end(), line), std::sregex_iterator());
  EXPECT_EQ(lines, 1) << "losses moments apart are one episode, reported once:\n" << errors.substr(0, 300);
}

}  // namespace
}  // namespace veltra::testing

namespace veltra::testing {
namespace {

class InstantStart : public AccessUnitDelivery {
 protected:
  void SetUp() override {
    rtsp::ServerSettings settings;
    settings.instantStartCache = 64 * 1024;
    startServer(settings);
    camera = addCamera("cam");
  }

  // Units of 10 packets of 1000 bytes: unit u holds packets 10u to 10u + 9,
  // with a decoding start where `key`.
  void writeUnit(int u, bool key) {
    write(camera, makeUnit(static_cast<std::uint16_t>(u * 10), 10, key ? 19 : 1),
          key ? std::optional<std::size_t>(0) : std::nullopt);
  }

  // PLAY's RTP-Info seq, and the sequence numbers of the next `count` packets.
  std::pair<int, std::vector<std::uint16_t>> join(std::size_t count) {
    player = std::make_unique<TestPlayer>(server->port());
    const RtspReply setup =
        player->request("SETUP", url("/cam/trackID=0"), {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    const RtspReply playing = player->request("PLAY", url("/cam/"), {{"Session", setup.header("Session").substr(0, 32)}});
    const std::string info = playing.header("RTP-Info");
    const auto at = info.find(";seq=");
    const int seq = at == std::string::npos ? -1 : std::stoi(info.substr(at + 5));
    return {seq, receive(*player, count)};
  }

  TestStream camera;
  std::unique_ptr<TestPlayer> player;
};

TEST_F(InstantStart, PlayerGetsThePicturesSinceTheLastStartAtOnceThenTheLiveOnes) {
  writeUnit(0, true);
  writeUnit(1, false);
  writeUnit(2, true);  // the group of pictures a new player gets
  writeUnit(3, false);
  auto [seq, received] = join(20);
  EXPECT_EQ(seq, 20) << "RTP-Info names the first packet sent";
  EXPECT_EQ(received, range(20, 39));
  writeUnit(4, false);
  EXPECT_EQ(receive(*player, 10), range(40, 49)) << "the live units follow without a gap or a duplicate";
}

TEST_F(InstantStart, AGroupOfPicturesLargerThanTheCacheMeansWaitingAsWithout) {
  writeUnit(0, true);
  for (int u = 1; u < 8; ++u) writeUnit(u, false);  // 80 kB: beyond the 64 KiB kept
  player = std::make_unique<TestPlayer>(server->port());
  play(*player, "cam");
  writeUnit(8, false);
  writeUnit(9, true);
  EXPECT_EQ(receive(*player, 10), range(90, 99));
}

TEST_F(InstantStart, NothingFromBeforeABreakInTheSource) {
  writeUnit(0, true);
  writeUnit(1, false);
  camera.stream->breakContinuity();  // the camera reconnected
  player = std::make_unique<TestPlayer>(server->port());
  play(*player, "cam");
  writeUnit(2, false);
  writeUnit(3, true);
  EXPECT_EQ(receive(*player, 10), range(30, 39));
}

TEST_F(InstantStart, TheBurstIsNotCutByTheQueueBound) {
  rtsp::ServerSettings settings;
  settings.instantStartCache = 1 << 20;
  server->close();
  startServer(settings);
  camera = addCamera("cam");
  // 40 units of 10 packets: the burst alone exceeds the 256 packets a
  // player may have waiting; units written while it goes out are live.
  writeUnit(0, true);
  for (int u = 1; u < 40; ++u) writeUnit(u, false);
  auto [seq, received] = join(1);
  EXPECT_EQ(seq, 0);
  writeUnit(40, false);
  const std::vector<std::uint16_t> rest = receive(*player, 409);
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(received, range(0, 409));
}

}  // namespace
}  // namespace veltra::testing
