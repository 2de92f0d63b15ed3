// An in-process RTSP server on a free loopback port with a handler that maps
// "/<name>" to streams the test creates.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rtp/packet.h"
#include "rtsp/server.h"
#include "rtsp/test_player.h"

namespace veltra::testing {

// Parameter sets with emulation-prevention bytes (00 00 03), which must be
// announced exactly as given.
inline const Bytes testVps{0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00};
inline const Bytes testSps{0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0xb0};
inline const Bytes testPps{0x44, 0x01, 0xc1, 0x72, 0xb4};

class MapHandler : public rtsp::Handler {
 public:
  void add(const std::string& path, std::shared_ptr<rtsp::Stream> stream) {
    std::lock_guard lock(mu_);
    streams_[path] = std::move(stream);
  }
  rtsp::StreamResponse onDescribe(const rtsp::RequestContext& context) override { return find(context); }
  rtsp::StreamResponse onSetup(const rtsp::RequestContext& context) override { return find(context); }
  int onPlay(const rtsp::RequestContext&) override { return 200; }

  std::vector<std::string> seenPaths() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  rtsp::StreamResponse find(const rtsp::RequestContext& context) {
    std::lock_guard lock(mu_);
    seen_.push_back(context.path);
    const auto found = streams_.find(context.path);
    if (found == streams_.end()) return {404, nullptr};
    return {200, found->second};
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<rtsp::Stream>> streams_;
  std::vector<std::string> seen_;
};

struct TestStream {
  std::shared_ptr<rtsp::Stream> stream;
  std::shared_ptr<rtsp::Media> media;
  std::shared_ptr<rtsp::H265Format> format;
};

inline TestStream makeH265Stream(rtsp::Server& server, rtsp::ParameterSets sets) {
  TestStream made;
  made.format = std::make_shared<rtsp::H265Format>(std::move(sets));
  made.media = std::make_shared<rtsp::Media>();
  made.media->formats.push_back(made.format);
  rtsp::SessionDescription description;
  description.medias.push_back(made.media);
  made.stream = std::make_shared<rtsp::Stream>(server, std::move(description));
  return made;
}

// An RTP packet of payload type 96 whose payload starts with an H.265 NAL
// unit header of `nalType`.
inline rtp::Packet makePacket(std::uint16_t sequenceNumber, std::uint32_t timestamp, unsigned nalType,
                              std::size_t payloadSize = 100) {
  rtp::Packet packet(payloadSize);
  packet.setPayloadType(96);
  packet.setSequenceNumber(sequenceNumber);
  packet.setTimestamp(timestamp);
  packet.setSsrc(0x11111111);
  auto payload = packet.mutablePayload();
  payload[0] = static_cast<std::uint8_t>(nalType << 1);
  payload[1] = 0x01;
  for (std::size_t i = 2; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  return packet;
}

// An access unit of `count` packets numbered from `firstSequenceNumber`, the
// first starting with a NAL unit of `firstType` (the rest slices of type 1),
// the marker on the last: what Stream::writeAccessUnit takes.
inline rtp::PacketRun makeUnit(std::uint16_t firstSequenceNumber, std::size_t count, unsigned firstType = 1,
                               std::size_t payloadSize = 1000) {
  rtp::PacketRun packets(rtsp::packetHeadroom);
  for (std::size_t i = 0; i < count; ++i) {
    rtp::Packet packet = makePacket(static_cast<std::uint16_t>(firstSequenceNumber + i), 9000,
                                    i == 0 ? firstType : 1u, payloadSize);
    packet.setMarker(i + 1 == count);
    const std::span<std::uint8_t> bytes = packets.append(packet.size());
    std::copy(packet.wire().begin(), packet.wire().end(), bytes.begin());
  }
  return packets;
}

inline std::uint16_t sequenceNumberOf(const RtspFrame& frame) {
  return static_cast<std::uint16_t>((frame.payload[2] << 8) | frame.payload[3]);
}

inline std::uint32_t readU32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

class RtspServerTest : public ::testing::Test {
 protected:
  void startServer(rtsp::ServerSettings settings = {}) {
    settings.listenAddress = ":0";
    settings.handler = &handler;
    server = std::make_unique<rtsp::Server>(settings);
    const Status started = server->start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  void TearDown() override {
    if (server) server->close();
  }

  // A stream with the test parameter sets, served at "/<name>".
  TestStream addCamera(const std::string& name) {
    TestStream made = makeH265Stream(*server, {testVps, testSps, testPps});
    const Status initialized = made.stream->initialize();
    EXPECT_TRUE(initialized.ok());
    handler.add("/" + name, made.stream);
    return made;
  }

  std::string url(const std::string& path) const {
    return "rtsp://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  // SETUP and PLAY of "/<name>" over TCP; returns the session id.
  std::string play(TestPlayer& player, const std::string& name) {
    const RtspReply setup =
        player.request("SETUP", url("/" + name + "/trackID=0"), {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    EXPECT_EQ(setup.status, 200);
    const std::string session = setup.header("Session").substr(0, 32);
    const RtspReply playReply = player.request("PLAY", url("/" + name + "/"), {{"Session", session}});
    EXPECT_EQ(playReply.status, 200);
    return session;
  }

  MapHandler handler;
  std::unique_ptr<rtsp::Server> server;
};

}  // namespace veltra::testing
