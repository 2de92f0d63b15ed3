// Creation of a camera's H.265 RTSP stream once its parameter sets are known.
#pragma once

#include <string>

#include "rtsp/server.h"
#include "server/forward_device.h"
#include "unit/config.h"

namespace veltra {

// Called with fd.mu held. True when the camera has a stream on return.
bool createH265Stream(rtsp::Server& server, forwardDevice& fd, const Video& video,
                      const std::string& rtspAddr);

}  // namespace veltra
