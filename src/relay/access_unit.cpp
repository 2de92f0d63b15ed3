#include "relay/access_unit.h"

#include <algorithm>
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

// What one list of units holds, found in one walk that also stores its
// parameter sets in the record.
struct Classified {
  bool hasVCL = false;
  std::size_t kept = 0;
  // The first unit that begins a key picture, and where that picture's
  // access unit begins: after the last VCL unit in front of it, which
  // belongs to an earlier picture.
  std::optional<std::size_t> keyPicture;
  std::size_t keyPictureUnitsFrom = 0;
  std::vector<std::size_t> leftOut;  // ascending
};

// Stores a parameter set in `slot`; false when it is too big to keep.
bool storeParameterSet(const rtp::Nalu& nalu, Bytes& slot) {
  if (nalu.size() > maxParameterSetSize) return false;
  slot = nalu.toBytes();
  return true;
}

Classified classifyAndStoreParameterSets(const rtp::NaluSource& nalus, forwardDevice& fd) {
  Classified out;
  std::size_t afterLastVCL = 0;
  for (std::size_t i = 0; i < nalus.size(); ++i) {
    const rtp::Nalu nalu = nalus.at(i);
    const int type = nalu.size() < 2 ? -1 : nalu.type();
    bool keep = true;
    if (isHEVCVCL(type)) {
      out.hasVCL = true;
      if (!out.keyPicture && isHEVCKeyFrame(type) && beginsPicture(nalu)) {
        out.keyPicture = i;
        out.keyPictureUnitsFrom = afterLastVCL;
      }
      afterLastVCL = i + 1;
    } else if (type == vpsType) {
      keep = storeParameterSet(nalu, fd.vps);
    } else if (type == spsType) {
      keep = storeParameterSet(nalu, fd.sps);
    } else if (type == ppsType) {
      keep = storeParameterSet(nalu, fd.pps);
    } else {
      keep = type == audType || type == prefixSeiType || type == suffixSeiType;
    }
    if (keep) {
      ++out.kept;
    } else {
      out.leftOut.push_back(i);
    }
  }
  return out;
}

bool haveParameterSets(const forwardDevice& fd) {
  return !fd.vps.empty() && !fd.sps.empty() && !fd.pps.empty();
}

// Adds [begin, end) of the list to `out`, without the units left out.
void addStretches(OutgoingAccessUnit& out, std::size_t begin, std::size_t end,
                  const std::vector<std::size_t>& leftOut) {
  for (auto skip = std::lower_bound(leftOut.begin(), leftOut.end(), begin);
       skip != leftOut.end() && *skip < end; ++skip) {
    if (*skip > begin) out.stretches.push_back({begin, *skip});
    begin = *skip + 1;
  }
  if (end > begin) out.stretches.push_back({begin, end});
}

// A key picture gets the record's parameter sets right in front of its own
// access unit, so that a player joining there starts with VPS, SPS, PPS and
// the key picture. What precedes belongs to earlier pictures: it stays in
// front, in packets of its own, unless the key-frame gate opens with this
// list, since then the pictures it continues were never sent.
void addKeyPicture(OutgoingAccessUnit& out, const forwardDevice& fd, const Classified& au, std::size_t size,
                   bool gateOpening) {
  const std::size_t from = au.keyPictureUnitsFrom;
  if (!gateOpening) addStretches(out, 0, from, au.leftOut);
  out.parameterSetsBefore = out.stretches.size();
  for (const Bytes* set : {&fd.vps, &fd.sps, &fd.pps}) {
    if (!set->empty()) out.parameterSets.emplace_back(*set);
  }
  addStretches(out, from, size, au.leftOut);
}

}  // namespace

bool beginsPicture(const rtp::Nalu& vclUnit) { return vclUnit.size() < 3 || (vclUnit[2] & 0x80) != 0; }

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

OutgoingUnits::OutgoingUnits(const rtp::NaluSource& list, const OutgoingAccessUnit& unit)
    : list_(list), unit_(unit) {
  for (std::size_t i = 0; i < unit.stretches.size(); ++i) {
    if (i == unit.parameterSetsBefore) {
      parameterSetsIndex_ = size_;
      size_ += unit.parameterSets.size();
    }
    firstIndexOfStretch_.push_back(size_);
    size_ += unit.stretches[i].end - unit.stretches[i].begin;
  }
  if (unit.parameterSetsBefore >= unit.stretches.size()) {
    parameterSetsIndex_ = size_;
    size_ += unit.parameterSets.size();
  }
}

rtp::Nalu OutgoingUnits::at(std::size_t index) const {
  if (index >= parameterSetsIndex_ && index < parameterSetsIndex_ + unit_.parameterSets.size()) {
    return unit_.parameterSets[index - parameterSetsIndex_];
  }
  // The last stretch that starts at or before `index`.
  const auto after = std::upper_bound(firstIndexOfStretch_.begin(), firstIndexOfStretch_.end(), index);
  const auto stretch = static_cast<std::size_t>(after - firstIndexOfStretch_.begin()) - 1;
  return list_.at(unit_.stretches[stretch].begin + index - firstIndexOfStretch_[stretch]);
}

std::optional<OutgoingAccessUnit> assembleH265AccessUnit(const rtp::NaluSource& nalus, rtsp::Server& server,
                                                         forwardDevice& fd, const Video& video,
                                                         const TimePoint& now) {
  const Classified au = classifyAndStoreParameterSets(nalus, fd);

  if (!fd.ready && haveParameterSets(fd)) fd.ready = createH265Stream(server, fd, video, fd.rtspAddr);
  if (!fd.ready || !au.hasVCL || au.kept == 0) return std::nullopt;
  if (!fd.seenKeyFrame && !au.keyPicture) return std::nullopt;

  fd.rtpTimestamp = nextRTPTimestamp(fd, now);

  OutgoingAccessUnit out;
  if (au.keyPicture) {
    addKeyPicture(out, fd, au, nalus.size(), !fd.seenKeyFrame);
    fd.seenKeyFrame = true;
    if (fd.h265Format) fd.h265Format->setParameterSets({fd.vps, fd.sps, fd.pps});
  } else {
    addStretches(out, 0, nalus.size(), au.leftOut);
  }
  out.timestamp = fd.rtpTimestamp;
  return out;
}

void writeH265AccessUnit(forwardDevice& fd, const rtp::NaluSource& accessUnit, std::uint32_t timestamp,
                         const TimePoint& ntp, std::optional<std::size_t> decodingStart) {
  // Only the relay task uses the packetizer, and it set stream and media
  // itself under mu before they were ever read here.
  if (!fd.h265Encoder || !fd.stream || !fd.media) return;
  rtp::PacketRun packets(rtsp::packetHeadroom);
  const Result<std::size_t> startPacket = fd.h265Encoder->encode(accessUnit, timestamp, packets, decodingStart);
  if (!startPacket) return;
  const std::optional<std::size_t> playersMayStartAt =
      decodingStart ? std::optional<std::size_t>(*startPacket) : std::nullopt;
  (void)fd.stream->writeAccessUnit(*fd.media, std::move(packets), playersMayStartAt, ntp.wall);
}

void forwardH265AccessUnit(const rtp::NaluSource& nalus, rtsp::Server& server, forwardDevice& fd,
                           const Video& video) {
  if (nalus.size() == 0) return;
  const TimePoint now = TimePoint::now();
  std::optional<OutgoingAccessUnit> out;
  {
    std::lock_guard lock(fd.mu);
    out = assembleH265AccessUnit(nalus, server, fd, video, now);
  }
  if (!out) return;
  const OutgoingUnits units(nalus, *out);
  const std::optional<std::size_t> decodingStart =
      out->startsKeyPicture() ? std::optional<std::size_t>(units.parameterSetsIndex()) : std::nullopt;
  writeH265AccessUnit(fd, units, out->timestamp, now, decodingStart);
}

void resetForwardTiming(forwardDevice& fd) {
  std::lock_guard lock(fd.mu);
  fd.rtpStarted = false;
  fd.lastFrameAt = TimePoint{};
  fd.seenKeyFrame = false;
  // The pictures of the next connection do not follow the ones kept for
  // players that start now.
  if (fd.stream) fd.stream->breakContinuity();
}

}  // namespace veltra
