// veltra-rtsp: republishes the cameras of a home-camera cloud account as RTSP
// streams. Configured only by config.json and video.json in the working
// directory; no command-line options.
#include <sys/resource.h>

#include <csignal>

#include "cloudapi/discovery.h"
#include "relay/relay_task.h"
#include "server/rtsp_service.h"
#include "unit/config.h"
#include "unit/log.h"

namespace {

// Every player connection and every camera holds a descriptor, and the
// usual soft limit (1024) is far below what the system allows. Nothing
// depends on the raise, so a failure leaves the limit as it was, unreported.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  using namespace veltra;
  // A player or terminal that goes away must not end the process; the write
  // that notices it gets an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  FmtPrint("GO_VeltraMonitor RTSP forward");
  auto [config, videos] = GetConfig();

  if (!config.Token.empty() && videos.empty()) {
    std::vector<Video> found = AutoConfig(config.Token, config.Mobile);
    if (!found.empty()) {
      SaveVideoConfig(found);
      videos = std::move(found);
    }
  }

  if (!videos.empty()) {
    StartRtsp(config, videos, startRelayTask);
    return 0;  // the server could not start
  }
  FmtPrint("no videos configured");
  return 0;
}
