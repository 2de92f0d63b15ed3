#include "rtp/h265_packetizer.h"

#include "base/secure_random.h"

namespace veltra::rtp {

H265Packetizer::H265Packetizer(Settings settings) : settings_(settings) {}

Status H265Packetizer::init() {
  ssrc_ = settings_.ssrc ? *settings_.ssrc : secureRandomU32();
  nextSequenceNumber_ =
      settings_.initialSequenceNumber ? *settings_.initialSequenceNumber : secureRandomU16();
  initialized_ = true;
  return success();
}

Result<std::vector<Packet>> H265Packetizer::encode(const std::vector<ByteSpan>&) {
  return Error("h265 packetizer: not built yet");
}

}  // namespace veltra::rtp
