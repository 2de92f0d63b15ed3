/*
 * Publishes a camera's H.265 video as a stream on the RTSP server, or refreshes the parameter sets
 * of the stream it already has. The stream, its media and its format are stored in the camera's
 * forwardDevice, so a later call only updates the existing format in place.
 */
#include "server/stream_publication.h"

#include "unit/log.h"

namespace veltra {
namespace {

rtsp::ParameterSets currentParameterSets(const forwardDevice& fd) { return {fd.vps, fd.sps, fd.pps}; }

}  // namespace

// The three members of fd are set only after initialize succeeds, so a failure leaves fd without a
// stream and the next call tries again from the start.
bool createH265Stream(rtsp::Server& server, forwardDevice& fd, const Video& video, const std::string& rtspAddr) {
  if (fd.stream) {
    if (fd.h265Format) fd.h265Format->setParameterSets(currentParameterSets(fd));
    return true;
  }
  auto videoFormat = std::make_shared<rtsp::H265Format>(currentParameterSets(fd));
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(videoFormat);
  rtsp::SessionDescription desc;
  desc.medias.push_back(media);

  auto stream = std::make_shared<rtsp::Stream>(server, std::move(desc));
  if (Status initialized = stream->initialize(); !initialized) {
    // The name is a value, never part of the format.
    FmtPrint("%s create H265 stream failed: %v", video.Name, initialized.error());
    return false;
  }
  fd.stream = std::move(stream);
  fd.media = std::move(media);
  fd.h265Format = std::move(videoFormat);
  FmtPrint("%s H265 RTSP address: rtsp://localhost%s/%s", video.Name, rtspAddr, video.DeviceId);
  return true;
}

}  // namespace veltra
