// Access-unit assembly and RTP timing: each list of NAL units that the
// reassembler returns for one message is one access unit. Parameter sets are
// recorded, the camera's stream is created once they are known, video waits
// for a key frame, and every access unit is stamped with a 90 kHz timestamp
// from the wall clock and written through the camera's packetizer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "rtp/nalu.h"
#include "rtsp/server.h"
#include "server/forward_device.h"
#include "unit/config.h"

namespace veltra {

inline constexpr std::uint32_t h265ClockRate = 90000;
inline constexpr std::chrono::nanoseconds defaultFrameDuration = std::chrono::milliseconds(40);
inline constexpr std::chrono::nanoseconds maxFrameDuration = std::chrono::milliseconds(500);

inline bool isHEVCVCL(int nalType) { return nalType >= 0 && nalType <= 31; }
inline bool isHEVCKeyFrame(int nalType) { return nalType >= 16 && nalType <= 23; }

// A VCL unit whose first_slice_segment_in_pic_flag is set; a unit too short
// to hold the flag counts as beginning a picture.
bool beginsPicture(const rtp::Nalu& vclUnit);

// Ticks of the 90 kHz clock in `d`, truncated toward zero.
std::int64_t rtpTicks(std::chrono::nanoseconds d);

// The timestamp of the next access unit; the caller holds fd.mu.
std::uint32_t nextRTPTimestamp(forwardDevice& fd, const TimePoint& now);

// NAL units over this size are no parameter sets a real camera sends: they
// are neither stored nor sent, so they never reach a description or a player.
inline constexpr std::size_t maxParameterSetSize = 64 * 1024;

// fd.vps, fd.sps and fd.pps (those present, in that order), then `accessUnit`.
std::vector<ByteSpan> appendH265ParameterSets(const forwardDevice& fd,
                                              std::span<const ByteSpan> accessUnit);

// What assembly decided to send for one list of units: the list without the
// units left out, and, in front of a key picture, the record's parameter sets
// (views of its bytes, which are only ever replaced, never changed).
struct OutgoingAccessUnit {
  // Stretches of the list [begin, end) in order; the parameter sets go in
  // between stretch `parameterSetsBefore` - 1 and stretch parameterSetsBefore.
  struct Stretch {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Stretch> stretches;
  std::size_t parameterSetsBefore = 0;
  std::vector<ByteSpan> parameterSets;  // empty unless the list begins a key picture
  std::uint32_t timestamp = 0;

  bool startsKeyPicture() const { return !parameterSets.empty(); }
};

// The units of an outgoing access unit in the order they are sent, read
// from the list where they lie. Index of the first parameter set: where a
// player that joins can start decoding.
class OutgoingUnits final : public rtp::NaluSource {
 public:
  OutgoingUnits(const rtp::NaluSource& list, const OutgoingAccessUnit& unit);
  std::size_t size() const override { return size_; }
  rtp::Nalu at(std::size_t index) const override;
  std::size_t parameterSetsIndex() const { return parameterSetsIndex_; }

 private:
  const rtp::NaluSource& list_;
  const OutgoingAccessUnit& unit_;
  std::vector<std::size_t> firstIndexOfStretch_;  // in sending order
  std::size_t parameterSetsIndex_ = 0;
  std::size_t size_ = 0;
};

// The part of forwardH265AccessUnit that runs under fd.mu: parameter sets,
// stream creation, key-frame gating, timestamp and parameter-set prefix.
// Nothing when the access unit is not to be sent.
std::optional<OutgoingAccessUnit> assembleH265AccessUnit(const rtp::NaluSource& nalus, rtsp::Server& server,
                                                         forwardDevice& fd, const Video& video,
                                                         const TimePoint& now);

// Packetizes one access unit and writes it to the camera's stream in one
// call. With `decodingStart` (a unit index), that unit begins a packet and
// players that join start there. Errors drop the access unit (packetizer)
// or are ignored (writes).
void writeH265AccessUnit(forwardDevice& fd, const rtp::NaluSource& accessUnit, std::uint32_t timestamp,
                         const TimePoint& ntp, std::optional<std::size_t> decodingStart = std::nullopt);

// Assembles and writes one access unit; called by the relay task for every
// non-empty list that PushNALUs returns.
void forwardH265AccessUnit(const rtp::NaluSource& nalus, rtsp::Server& server, forwardDevice& fd,
                           const Video& video);

// After a connection ends: wait for a key frame again and restart timing,
// continuing from the last timestamp; the stream forgets the pictures it
// kept for players that start.
void resetForwardTiming(forwardDevice& fd);

}  // namespace veltra
