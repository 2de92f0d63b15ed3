#include "server/stream_publication.h"

namespace veltra {

bool createH265Stream(rtsp::Server&, forwardDevice&, const Video&, const std::string&) {
  return false;
}

}  // namespace veltra
