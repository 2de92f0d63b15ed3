#include "server/rtsp_service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "rtsp/protocol.h"
#include "unit/log.h"

namespace veltra {
namespace {

// OnDescribe and OnSetup: the camera filed under the path, if its stream
// exists yet.
rtsp::StreamResponse streamForPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string deviceId = decodePathComponent(path);
  std::shared_ptr<forwardDevice> fd;
  {
    std::shared_lock lock(forwardMu);
    const auto found = forwardDevices.find(deviceId);
    if (found != forwardDevices.end()) fd = found->second;
  }
  // forwardMu is released before the record's lock is taken.
  if (!fd) return {404, nullptr};
  std::shared_ptr<rtsp::Stream> stream;
  {
    std::lock_guard lock(fd->mu);
    stream = fd->stream;
  }
  if (!stream) return {404, nullptr};
  return {200, std::move(stream)};
}

// Files one record per device id, keeping the first of duplicate entries.
// Returns the entries that got a record, in list order.
std::vector<const Video*> registerCameras(const std::vector<Video>& videos, const std::string& address) {
  std::vector<const Video*> registered;
  std::set<std::string> seen;
  for (const Video& video : videos) {
    if (!seen.insert(video.DeviceId).second) {
      FmtPrint("%s skipped: duplicate device id %s", video.Name, video.DeviceId);
      continue;
    }
    auto fd = std::make_shared<forwardDevice>();
    fd->video = video;
    fd->rtspAddr = address;
    std::unique_lock lock(forwardMu);
    forwardDevices.insert_or_assign(video.DeviceId, std::move(fd));
    registered.push_back(&video);
  }
  return registered;
}

std::shared_ptr<forwardDevice> recordFor(const std::string& deviceId) {
  std::shared_lock lock(forwardMu);
  return forwardDevices.at(deviceId);
}

[[noreturn]] void exitAfterServerStop(const Error& error) {
  const std::string line = error.message() + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::fflush(nullptr);
  // Relay threads are still running: leave without running static
  // destructors under their feet.
  std::_Exit(2);
}

}  // namespace

std::size_t playerConnectionLimit(std::size_t cameras) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  // Kept back for everything but players: standard streams, the I/O
  // threads' own descriptors, the listeners, and per camera its live
  // connection with a reconnection's resolver and TLS setup.
  const std::size_t reserve = 64 + 4 * cameras;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  return descriptors > reserve + minPlayerConnections ? descriptors - reserve : minPlayerConnections;
}

std::string listenAddress(const Config& config) {
  if (config.Host.empty()) return ":554";
  if (config.Host.front() != ':') return ":" + config.Host;
  return config.Host;
}

void StartRtsp(const Config& config, const std::vector<Video>& videos, const RelayTaskStarter& startRelayTask) {
  const std::string address = listenAddress(config);
  const std::vector<const Video*> cameras = registerCameras(videos, address);

  rtspHandler handler;
  rtsp::ServerSettings settings;
  settings.listenAddress = address;
  settings.handler = &handler;
  settings.maxConnections = playerConnectionLimit(cameras.size());
  if (config.InstantStart) settings.instantStartCache = instantStartCacheBytes;
  // Both or neither are set (GetConfig refuses one alone).
  if (!config.RtspUser.empty()) settings.credentials = rtsp::Credentials{config.RtspUser, config.RtspPassword};
  rtsp::Server server(settings);
  if (Status started = server.start(); !started) {
    FmtPrint("start RTSP server failed: %v", started.error());
    return;
  }
  FmtPrint("RTSP server listening on %s", address);

  for (const Video* video : cameras) startRelayTask(server, config, *video, recordFor(video->DeviceId));

  const Error stopError = server.wait();
  server.close();
  exitAfterServerStop(stopError);
}

rtsp::StreamResponse rtspHandler::onDescribe(const rtsp::RequestContext& context) {
  return streamForPath(context.path);
}

rtsp::StreamResponse rtspHandler::onSetup(const rtsp::RequestContext& context) {
  return streamForPath(context.path);
}

int rtspHandler::onPlay(const rtsp::RequestContext&) { return 200; }

std::string decodePathComponent(std::string_view path) {
  return rtsp::percentDecode(path, rtsp::Plus::Blank).value_or(std::string());
}

}  // namespace veltra
