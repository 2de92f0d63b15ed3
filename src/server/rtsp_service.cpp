#include "server/rtsp_service.h"

#include "unit/log.h"

namespace veltra {

std::string listenAddress(const Config& config) {
  if (config.Host.empty()) return ":554";
  if (config.Host.front() != ':') return ":" + config.Host;
  return config.Host;
}

void StartRtsp(const Config& config, const std::vector<Video>&, const RelayTaskStarter&) {
  FmtPrint("start RTSP server failed: %v", Error("not built yet: " + listenAddress(config)));
}

rtsp::StreamResponse rtspHandler::onDescribe(const rtsp::RequestContext&) { return {}; }
rtsp::StreamResponse rtspHandler::onSetup(const rtsp::RequestContext&) { return {}; }
int rtspHandler::onPlay(const rtsp::RequestContext&) { return 200; }

std::string decodePathComponent(std::string_view path) { return std::string(path); }

}  // namespace veltra
