#include "rtsp/description.h"

namespace veltra::rtsp {

std::string H265Format::fmtpParameters() const { return {}; }
std::string buildSdp(const SessionDescription&) { return {}; }

}  // namespace veltra::rtsp
