// Relay messages made by the feeder, read back through screening and
// reassembly: the units that come out are the stream's own.
#include <gtest/gtest.h>

#include <random>

#include "feeder/feeder.h"
#include "relay/annexb.h"
#include "relay/framing.h"

namespace veltra {
namespace {

struct SyntheticStream {
  Bytes bytes;
  std::vector<Bytes> units;
  std::size_t pictures = 0;
};

// Pictures of one to three slices, key pictures with VPS, SPS, PPS and SEI in
// front; unit bodies never hold 00 00.
SyntheticStream makeStream(std::uint32_t seed) {
  std::mt19937 rng(seed);
  SyntheticStream s;
  auto add = [&](int type, bool firstSlice) {
    Bytes unit = {static_cast<std::uint8_t>(type << 1), 1, static_cast<std::uint8_t>(firstSlice ? 0x80 : 0x01)};
    unit.resize(3 + rng() % 3000);
    for (std::size_t i = 3; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(1 + rng() % 255);
    const Bytes startCode = rng() % 2 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    s.bytes.insert(s.bytes.end(), startCode.begin(), startCode.end());
    s.bytes.insert(s.bytes.end(), unit.begin(), unit.end());
    s.units.push_back(std::move(unit));
  };
  for (int picture = 0; picture < 40; ++picture) {
    const bool key = picture % 10 == 0;
    if (key) {
      for (int type : {32, 33, 34, 39}) add(type, false);
    } else if (picture % 3 == 0) {
      add(35, false);
    }
    const int slices = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < slices; ++i) add(key ? 19 : 1, i == 0);
    ++s.pictures;
  }
  return s;
}

std::vector<Bytes> readBack(const std::vector<Bytes>& messages) {
  hevcAnnexBSanitizer sanitizer;
  std::vector<Bytes> units;
  for (const Bytes& message : messages) {
    const std::optional<ByteSpan> payload = screenRelayMessage(message);
    if (!payload) continue;
    for (Bytes& unit : sanitizer.PushNALUs(*payload).copies()) units.push_back(std::move(unit));
  }
  // The last unit waits for a start code that never comes.
  for (Bytes& unit : sanitizer.PushNALUs(Bytes{0, 0, 1}).copies()) units.push_back(std::move(unit));
  return units;
}

TEST(MessagePath, OnePicturePerMessage) {
  const SyntheticStream stream = makeStream(1);
  const std::vector<ByteSpan> pictures = feeder::splitPictures(stream.bytes);
  ASSERT_EQ(pictures.size(), stream.pictures);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const int firstType = (pictures[i][pictures[i].size() > 3 && pictures[i][2] == 0 ? 4 : 3] >> 1) & 0x3F;
    EXPECT_TRUE(firstType == (i % 10 == 0 ? 32 : i % 3 == 0 ? 35 : 1)) << "picture " << i << " starts with " << firstType;
  }
  EXPECT_EQ(readBack(feeder::relayMessages(pictures, Bytes{0xFF, 0x00})), stream.units);
}

TEST(MessagePath, RandomCutsWithIgnoredMessagesBetween) {
  const SyntheticStream stream = makeStream(2);
  const std::vector<ByteSpan> pieces = feeder::cutAtRandom(stream.bytes, 9, 1, 700);
  const std::vector<Bytes> video = feeder::relayMessages(pieces);
  const std::vector<Bytes> ignored = feeder::nonVideoMessages();
  std::vector<Bytes> messages;
  for (std::size_t i = 0; i < video.size(); ++i) {
    messages.push_back(ignored[i % ignored.size()]);
    messages.push_back(video[i]);
  }
  for (const Bytes& m : ignored) EXPECT_FALSE(screenRelayMessage(m).has_value());
  EXPECT_EQ(readBack(messages), stream.units);
}

}  // namespace
}  // namespace veltra
