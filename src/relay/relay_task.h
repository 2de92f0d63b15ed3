// One relay task per camera: connects to the camera's live endpoint and feeds
// its video into the camera's RTSP stream, reconnecting for ever.
#pragma once

#include <memory>

#include "rtsp/server.h"
#include "server/forward_device.h"
#include "unit/config.h"

namespace veltra {

// Starts the camera's relay task and returns at once.
void startRelayTask(rtsp::Server& server, const Config& config, const Video& video,
                    std::shared_ptr<forwardDevice> fd);

}  // namespace veltra
