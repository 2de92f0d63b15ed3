// Turns the camera list into the RTSP service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/server.h"
#include "server/forward_device.h"
#include "unit/config.h"

namespace veltra {

// Starts the relay task of one camera. The relay unit provides it; main wires
// it in, which keeps this unit free of a dependency on the relay.
using RelayTaskStarter = std::function<void(rtsp::Server& server, const Config& config,
                                            const Video& video,
                                            std::shared_ptr<forwardDevice> fd)>;

// Player connections that leave descriptors for the cameras' cloud
// connections under the process's descriptor limit (0: no limit applies).
inline constexpr std::size_t minPlayerConnections = 16;
std::size_t playerConnectionLimit(std::size_t cameras);

// With instantStart, the pictures each camera keeps for players that start:
// a group of pictures of a 4K camera fits; a larger one waits for the next.
inline constexpr std::size_t instantStartCacheBytes = 16 * 1024 * 1024;

// ":554" for an empty Host, otherwise Host with ":" put in front when missing.
std::string listenAddress(const Config& config);

// Files the cameras, starts the server and the relay tasks, then serves.
// Returns only when the server cannot start; ends the process with status 2
// (stop error on standard error) when the server stops while serving.
void StartRtsp(const Config& config, const std::vector<Video>& videos,
               const RelayTaskStarter& startRelayTask);

// The request handler: maps "/<deviceId>" to the camera's stream.
class rtspHandler : public rtsp::Handler {
 public:
  rtsp::StreamResponse onDescribe(const rtsp::RequestContext& context) override;
  rtsp::StreamResponse onSetup(const rtsp::RequestContext& context) override;
  int onPlay(const rtsp::RequestContext& context) override;
};

// Decodes a path as a query component ("%XX" bytes, "+" as blank); any "%"
// without two hex digits gives the empty text.
std::string decodePathComponent(std::string_view path);

}  // namespace veltra
