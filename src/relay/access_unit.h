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
bool beginsPicture(ByteSpan vclUnit);

// Ticks of the 90 kHz clock in `d`, truncated toward zero.
std::int64_t rtpTicks(std::chrono::nanoseconds d);

// The timestamp of the next access unit; the caller holds fd.mu.
std::uint32_t nextRTPTimestamp(forwardDevice& fd, const TimePoint& now);

// fd.vps, fd.sps and fd.pps (those present, in that order), then `accessUnit`.
std::vector<ByteSpan> appendH265ParameterSets(const forwardDevice& fd,
                                              std::span<const ByteSpan> accessUnit);

// What assembly decided to send: units referring to the caller's list or to
// the record's parameter sets, which are only ever replaced, never changed.
struct OutgoingAccessUnit {
  std::vector<ByteSpan> nalus;
  std::uint32_t timestamp = 0;
};

// The part of forwardH265AccessUnit that runs under fd.mu: parameter sets,
// stream creation, key-frame gating, timestamp and parameter-set prefix.
// Nothing when the access unit is not to be sent.
std::optional<OutgoingAccessUnit> assembleH265AccessUnit(const std::vector<Bytes>& nalus,
                                                         rtsp::Server& server, forwardDevice& fd,
                                                         const Video& video, const TimePoint& now);

// Packetizes one access unit and writes every packet to the camera's stream.
// Errors drop the access unit (packetizer) or are ignored (writes).
void writeH265AccessUnit(forwardDevice& fd, const std::vector<ByteSpan>& accessUnit,
                         std::uint32_t timestamp, const TimePoint& ntp);

// Assembles and writes one access unit; called by the relay task for every
// non-empty list that PushNALUs returns.
void forwardH265AccessUnit(const std::vector<Bytes>& nalus, rtsp::Server& server, forwardDevice& fd,
                           const Video& video);

// After a connection ends: wait for a key frame again and restart timing,
// continuing from the last timestamp.
void resetForwardTiming(forwardDevice& fd);

}  // namespace veltra
