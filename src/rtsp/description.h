// What a stream offers to players: one or more media, each with formats.
// This server only ever describes H.265 video (payload type 96, 90 kHz).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace veltra::rtsp {

struct ParameterSets {
  Bytes vps;
  Bytes sps;
  Bytes pps;
};

// An H.265 format whose VPS, SPS and PPS live under a reader/writer lock of
// their own: the relay replaces them while RTSP tasks read them for DESCRIBE.
class H265Format {
 public:
  static constexpr std::uint8_t payloadType = 96;
  static constexpr std::uint32_t clockRate = 90000;

  explicit H265Format(ParameterSets sets) : sets_(std::move(sets)) {}

  // Replaces all three together.
  void setParameterSets(ParameterSets sets) {
    std::unique_lock lock(mu_);
    sets_ = std::move(sets);
  }
  ParameterSets parameterSets() const {
    std::shared_lock lock(mu_);
    return sets_;
  }

  // The fmtp parameters: "sprop-pps=...; sprop-sps=...; sprop-vps=..." with
  // absent parameter sets left out. Taken under the read lock.
  std::string fmtpParameters() const;

 private:
  mutable std::shared_mutex mu_;
  ParameterSets sets_;
};

struct Media {
  std::string type = "video";
  std::vector<std::shared_ptr<H265Format>> formats;
};

struct SessionDescription {
  std::vector<std::shared_ptr<Media>> medias;
};

// The SDP text announced to players for `description` (CRLF line ends).
std::string buildSdp(const SessionDescription& description);

}  // namespace veltra::rtsp
