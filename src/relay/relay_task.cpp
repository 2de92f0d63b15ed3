#include "relay/relay_task.h"

namespace veltra {

// The live relay is not built yet.
void startRelayTask(rtsp::Server&, const Config&, const Video&, std::shared_ptr<forwardDevice>) {}

}  // namespace veltra
