/*
 * Builds the SDP text announced for a stream. buildSdp writes fixed session lines, then for each
 * media an m= line with its formats' payload types, a control attribute named by the media's
 * position, and for each format an rtpmap line and, when any parameter set is present, an fmtp
 * line. The fmtp value comes from fmtpParameters, which reads the sets under the shared lock and
 * Base64-encodes each one.
 */
#include "rtsp/description.h"

#include <openssl/evp.h>

namespace veltra::rtsp {
namespace {

// Standard Base64 with padding.
std::string base64(const Bytes& bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a terminating NUL;
  // 5 bytes give 4 * 7 / 3 = 8 characters and room for 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  // The returned count excludes the NUL, so this drops it.
  text.resize(static_cast<std::size_t>(written));
  return text;
}

void appendParameter(std::string& out, std::string_view name, const Bytes& value) {
  // An absent set leaves out its whole "name=" entry instead of writing an empty value.
  if (value.empty()) return;
  if (!out.empty()) out += "; ";
  out += name;
  out += '=';
  out += base64(value);
}

}  // namespace

std::string H265Format::fmtpParameters() const {
  std::shared_lock lock(mu_);
  std::string parameters;
  appendParameter(parameters, "sprop-pps", sets_.pps);
  appendParameter(parameters, "sprop-sps", sets_.sps);
  appendParameter(parameters, "sprop-vps", sets_.vps);
  return parameters;
}

std::string buildSdp(const SessionDescription& description) {
  std::string sdp =
      "v=0\r\n"
      "o=- 0 0 IN IP4 127.0.0.1\r\n"
      "s= \r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "t=0 0\r\n";
  for (std::size_t index = 0; index < description.medias.size(); ++index) {
    const Media& media = *description.medias[index];
    sdp += "m=" + media.type + " 0 RTP/AVP";
    for (const auto& format : media.formats) sdp += " " + std::to_string(format->payloadType);
    sdp += "\r\n";
    // The control name is the media's index in `medias`: the second media is trackID=1, so
    // reordering medias renames the tracks.
    sdp += "a=control:trackID=" + std::to_string(index) + "\r\n";
    for (const auto& format : media.formats) {
      const std::string payloadType = std::to_string(format->payloadType);
      sdp += "a=rtpmap:" + payloadType + " H265/" + std::to_string(format->clockRate) + "\r\n";
      const std::string parameters = format->fmtpParameters();
      if (!parameters.empty()) sdp += "a=fmtp:" + payloadType + " " + parameters + "\r\n";
    }
  }
  return sdp;
}

}  // namespace veltra::rtsp
