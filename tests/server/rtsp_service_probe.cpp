// rtsp_service_probe <host> [<name> <deviceId>]...: runs StartRtsp for the
// given cameras; each relay task start prints "relay started <deviceId>".
#include <csignal>
#include <string>
#include <vector>

#include "server/rtsp_service.h"
#include "unit/log.h"

int main(int argc, char** argv) {
  using namespace veltra;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 64;
  Config config;
  config.Host = argv[1];
  std::vector<Video> videos;
  for (int i = 2; i + 1 < argc; i += 2) {
    Video video;
    video.Name = argv[i];
    video.DeviceId = argv[i + 1];
    videos.push_back(video);
  }
  StartRtsp(config, videos, [](rtsp::Server&, const Config&, const Video& video, std::shared_ptr<forwardDevice> fd) {
    FmtPrint("relay started %s %s", video.DeviceId, fd && fd->video.Name == video.Name ? "with its record" : "WITHOUT its record");
  });
  return 0;
}
