// The relay session of one camera: connect to the camera's live endpoint,
// ask for its stream with the parameter message, and feed every message
// through screening, Annex B reassembly and access-unit assembly into the
// camera's RTSP stream; after every ended connection reset the camera's
// timing, pause and connect again, for ever.
//
// Log lines, each starting with the camera's name:
//   "<name> init H265 RTP encoder failed: <error>"   (the task ends)
//   "<name> connected, forwarding H265 directly"     (parameter message sent)
//   "<name> websocket forward failed: <error>"       (every ended attempt)
//   "<name> connection closed, reconnecting soon"    (then the pause)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "rtsp/server.h"
#include "server/forward_device.h"
#include "unit/config.h"
#include "websocket/client.h"

namespace veltra {

inline constexpr std::string_view liveEndpointPath = "/h5player/live";

struct RelaySettings {
  std::chrono::milliseconds reconnectPause{3000};
  websocket::ClientOptions client;  // connect, silence and size limits
};

// One connection, from dialling to its end; it ends only with an error: the
// dial error, the error of sending the parameter message, or the error that
// ended reading. The connection is closed on every way out.
boost::asio::awaitable<Error> forwardHEVCAsRTSP(rtsp::Server& server, const Video& video, forwardDevice& fd,
                                                const RelaySettings& settings);

// The body of one relay task: makes the camera's packetizer (payload type 96,
// 1200-byte payloads, random SSRC and first sequence number) once, so that
// sequence numbers run on across connections, then connects again and again.
// Returns only when the packetizer cannot be initialised. Runs on a strand.
boost::asio::awaitable<void> runForwardStream(rtsp::Server& server, Config config, Video video,
                                              std::shared_ptr<forwardDevice> fd, RelaySettings settings);

}  // namespace veltra
