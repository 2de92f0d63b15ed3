#include <algorithm>

#include "base/secure_random.h"
#include "rtsp/protocol.h"
#include "rtsp/server.h"
#include "rtsp/server_internal.h"

namespace veltra::rtsp {

Stream::Impl::Impl(std::weak_ptr<detail::ServerCore> serverCore, std::size_t packetLimit,
                   SessionDescription desc)
    : description(std::move(desc)), server(std::move(serverCore)), maxPacketSize(packetLimit) {
  for (std::size_t i = 0; i < description.medias.size(); ++i) {
    medias_.push_back(std::make_unique<MediaState>());
  }
}

std::optional<std::size_t> Stream::Impl::indexOf(const Media& media) const {
  for (std::size_t i = 0; i < description.medias.size(); ++i) {
    if (description.medias[i].get() == &media) return i;
  }
  return std::nullopt;
}

Status Stream::Impl::write(std::size_t media, rtp::Packet packet, std::chrono::system_clock::time_point ntp) {
  if (packet.size() > maxPacketSize) {
    return Error("RTP packet of " + std::to_string(packet.size()) + " bytes exceeds the limit of " +
                 std::to_string(maxPacketSize) + " bytes");
  }
  packet.setSsrc(ssrc);
  const bool reference = h265PtsEqualsDts(packet.payload());
  const std::uint16_t sequenceNumber = packet.sequenceNumber();
  const std::uint32_t timestamp = packet.timestamp();
  const auto payloadSize = static_cast<std::uint32_t>(packet.payload().size());
  // The wire buffer moves into the shared packet: no copy, whatever the
  // number of players.
  const detail::SharedPacket shared = std::make_shared<const Bytes>(std::move(packet).release());

  std::shared_ptr<const SinkList> sinks;
  {
    MediaState& state = *medias_[media];
    std::lock_guard lock(state.mu);
    detail::PacketStats& stats = state.stats;
    stats.hasPacket = true;
    stats.lastSequenceNumber = sequenceNumber;
    stats.lastTimestamp = timestamp;
    stats.lastNtp = ntp;
    if (reference) {
      stats.hasReference = true;
      stats.referenceTimestamp = timestamp;
      stats.referenceNtp = ntp;
      stats.referenceWrittenAt = std::chrono::steady_clock::now();
    }
    ++stats.packetCount;
    stats.octetCount += payloadSize;
    sinks = state.sinks;
  }
  for (const auto& sink : *sinks) sink->deliver(shared);
  return success();
}

void Stream::Impl::addSink(std::size_t media, std::shared_ptr<detail::PacketSink> sink) {
  MediaState& state = *medias_[media];
  std::lock_guard lock(state.mu);
  auto sinks = std::make_shared<SinkList>(*state.sinks);
  sinks->push_back(std::move(sink));
  state.sinks = std::move(sinks);
}

void Stream::Impl::removeSink(std::size_t media, const detail::PacketSink* sink) {
  MediaState& state = *medias_[media];
  std::lock_guard lock(state.mu);
  auto sinks = std::make_shared<SinkList>(*state.sinks);
  std::erase_if(*sinks, [sink](const auto& entry) { return entry.get() == sink; });
  state.sinks = std::move(sinks);
}

detail::PacketStats Stream::Impl::stats(std::size_t media) const {
  const MediaState& state = *medias_[media];
  std::lock_guard lock(state.mu);
  return state.stats;
}

Stream::Stream(Server& server, SessionDescription description)
    : impl_(std::make_shared<Impl>(server.impl().core, server.impl().core->settings.maxPacketSize,
                                   std::move(description))) {}

Stream::~Stream() = default;

Status Stream::initialize() {
  if (impl_->initialized.load()) return success();
  const auto core = impl_->server.lock();
  if (!core || !core->running.load()) return Error("RTSP server is not running");
  std::uint32_t ssrc = 0;
  while (ssrc == 0) ssrc = secureRandomU32();
  impl_->ssrc = ssrc;
  impl_->initialized.store(true);
  return success();
}

const SessionDescription& Stream::description() const { return impl_->description; }

std::uint32_t Stream::ssrc(const H265Format&) const { return impl_->ssrc; }

Status Stream::writePacket(const Media& media, rtp::Packet packet, std::chrono::system_clock::time_point ntp) {
  if (!impl_->initialized.load()) return Error("RTSP stream is not initialized");
  const auto index = impl_->indexOf(media);
  if (!index) return Error("medium does not belong to the stream");
  return impl_->write(*index, std::move(packet), ntp);
}

}  // namespace veltra::rtsp
