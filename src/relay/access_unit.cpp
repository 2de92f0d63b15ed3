#include "relay/access_unit.h"

#include <mutex>

#include "relay/annexb.h"
#include "server/stream_publication.h"

namespace veltra {
namespace {

constexpr int vpsType = 32;
constexpr int spsType = 33;
constexpr int ppsType = 34;
constexpr int audType = 35;
constexpr int prefixSeiType = 39;
constexpr int suffixSeiType = 40;

// The units of one message that may be sent, and what they hold.
struct Classified {
  std::vector<ByteSpan> units;
  bool hasVCL = false;
  bool hasKeyFrame = false;    // a key picture begins in this list
  std::size_t leadingTail = 0; // leading VCL units that continue an earlier picture
};

// Walks the list: stores parameter sets in the record and keeps what is sent.
Classified classifyAndStoreParameterSets(const std::vector<Bytes>& nalus, forwardDevice& fd) {
  Classified out;
  bool leading = true;
  for (const Bytes& nalu : nalus) {
    if (nalu.size() < 2) continue;
    const int type = hevcNALUType(nalu);
    if (isHEVCVCL(type)) {
      const bool begins = beginsPicture(nalu);
      out.hasVCL = true;
      if (isHEVCKeyFrame(type) && begins) out.hasKeyFrame = true;
      if (leading && !begins) {
        ++out.leadingTail;
      } else {
        leading = false;
      }
      out.units.emplace_back(nalu);
      continue;
    }
    switch (type) {
      case vpsType: fd.vps = cloneBytes(nalu); break;
      case spsType: fd.sps = cloneBytes(nalu); break;
      case ppsType: fd.pps = cloneBytes(nalu); break;
      case audType:
      case prefixSeiType:
      case suffixSeiType: break;
      default: continue;
    }
    leading = false;
    out.units.emplace_back(nalu);
  }
  return out;
}

bool haveParameterSets(const forwardDevice& fd) {
  return !fd.vps.empty() && !fd.sps.empty() && !fd.pps.empty();
}

// The tail of an earlier picture stays in front of the parameter sets, unless
// the key-frame gate opens with this list: the start of that picture was
// never sent, so its tail is left out.
std::vector<ByteSpan> keyFrameUnit(const forwardDevice& fd, const Classified& au, bool gateOpening) {
  const std::span<const ByteSpan> units(au.units);
  const std::span<const ByteSpan> tail = units.first(au.leadingTail);
  std::vector<ByteSpan> out;
  if (!gateOpening) out.assign(tail.begin(), tail.end());
  const std::vector<ByteSpan> rest = appendH265ParameterSets(fd, units.subspan(au.leadingTail));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

bool beginsPicture(ByteSpan vclUnit) { return vclUnit.size() < 3 || (vclUnit[2] & 0x80) != 0; }

std::int64_t rtpTicks(std::chrono::nanoseconds d) {
  // Split at whole seconds so that no duration overflows the multiplication;
  // both parts carry the sign of d, so the sum truncates toward zero too.
  constexpr std::int64_t perSecond = 1'000'000'000;
  const std::int64_t ns = d.count();
  return ns / perSecond * h265ClockRate + ns % perSecond * h265ClockRate / perSecond;
}

std::uint32_t nextRTPTimestamp(forwardDevice& fd, const TimePoint& now) {
  if (!fd.rtpStarted) {
    fd.rtpStarted = true;
    fd.lastFrameAt = now;
    return fd.rtpTimestamp;
  }
  std::chrono::nanoseconds elapsed = now.monotonic - fd.lastFrameAt.monotonic;
  fd.lastFrameAt = now;
  if (elapsed <= std::chrono::nanoseconds::zero() || elapsed > maxFrameDuration) {
    elapsed = defaultFrameDuration;
  }
  fd.rtpTimestamp += static_cast<std::uint32_t>(rtpTicks(elapsed));
  return fd.rtpTimestamp;
}

std::vector<ByteSpan> appendH265ParameterSets(const forwardDevice& fd,
                                              std::span<const ByteSpan> accessUnit) {
  std::vector<ByteSpan> out;
  out.reserve(3 + accessUnit.size());
  for (const Bytes* set : {&fd.vps, &fd.sps, &fd.pps}) {
    if (!set->empty()) out.emplace_back(*set);
  }
  out.insert(out.end(), accessUnit.begin(), accessUnit.end());
  return out;
}

std::optional<OutgoingAccessUnit> assembleH265AccessUnit(const std::vector<Bytes>& nalus,
                                                         rtsp::Server& server, forwardDevice& fd,
                                                         const Video& video, const TimePoint& now) {
  const Classified au = classifyAndStoreParameterSets(nalus, fd);

  if (!fd.ready && haveParameterSets(fd)) fd.ready = createH265Stream(server, fd, video, fd.rtspAddr);
  if (!fd.ready || !au.hasVCL || au.units.empty()) return std::nullopt;
  if (!fd.seenKeyFrame && !au.hasKeyFrame) return std::nullopt;

  fd.rtpTimestamp = nextRTPTimestamp(fd, now);

  OutgoingAccessUnit out;
  if (au.hasKeyFrame) {
    out.nalus = keyFrameUnit(fd, au, !fd.seenKeyFrame);
    fd.seenKeyFrame = true;
    if (fd.h265Format) fd.h265Format->setParameterSets({fd.vps, fd.sps, fd.pps});
  } else {
    out.nalus = au.units;
  }
  out.timestamp = fd.rtpTimestamp;
  return out;
}

void writeH265AccessUnit(forwardDevice& fd, const std::vector<ByteSpan>& accessUnit,
                         std::uint32_t timestamp, const TimePoint& ntp) {
  // Only the relay task uses the packetizer, and it set stream and media
  // itself under mu before they were ever read here.
  if (!fd.h265Encoder || !fd.stream || !fd.media) return;
  Result<std::vector<rtp::Packet>> packets = fd.h265Encoder->encode(accessUnit);
  if (!packets) return;
  for (rtp::Packet& packet : *packets) {
    packet.setTimestamp(timestamp);
    (void)fd.stream->writePacket(*fd.media, std::move(packet), ntp.wall);
  }
}

void forwardH265AccessUnit(const std::vector<Bytes>& nalus, rtsp::Server& server, forwardDevice& fd,
                           const Video& video) {
  if (nalus.empty()) return;
  const TimePoint now = TimePoint::now();
  std::optional<OutgoingAccessUnit> out;
  {
    std::lock_guard lock(fd.mu);
    out = assembleH265AccessUnit(nalus, server, fd, video, now);
  }
  if (out) writeH265AccessUnit(fd, out->nalus, out->timestamp, now);
}

void resetForwardTiming(forwardDevice& fd) {
  std::lock_guard lock(fd.mu);
  fd.rtpStarted = false;
  fd.lastFrameAt = TimePoint{};
  fd.seenKeyFrame = false;
}

}  // namespace veltra
