// The per-camera record shared by the camera's relay task and the RTSP
// request handler, and the registry of records by device id.
//
// Lock order: forwardMu is never held while a record's mu is taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "rtp/h265_packetizer.h"
#include "rtsp/description.h"
#include "rtsp/server.h"
#include "unit/config.h"

namespace veltra {

struct forwardDevice {
  Video video;  // copy of the camera entry, made at registration

  // Set once, under mu, when the camera's stream is created; never changed.
  std::shared_ptr<rtsp::Stream> stream;
  std::shared_ptr<rtsp::Media> media;
  std::shared_ptr<rtsp::H265Format> h265Format;

  std::mutex mu;  // guards everything below that changes after registration
  bool ready = false;
  Bytes vps, sps, pps;  // latest parameter sets, private copies

  // Created by the relay task before its first connection; only it uses it.
  std::unique_ptr<rtp::H265Packetizer> h265Encoder;

  std::string rtspAddr;  // listen address, e.g. ":25678"
  std::uint32_t rtpTimestamp = 0;
  bool rtpStarted = false;
  TimePoint lastFrameAt{};
  bool seenKeyFrame = false;
};

// The registry: filled by StartRtsp before the server starts, read-only after.
extern std::map<std::string, std::shared_ptr<forwardDevice>> forwardDevices;
extern std::shared_mutex forwardMu;

}  // namespace veltra
