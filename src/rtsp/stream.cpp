/*
 * Implements a stream's write path: each access unit's RTP packets are checked against size
 * limits, stamped with the stream's SSRC and an interleaved header, folded into per-medium
 * statistics, optionally kept in an instant-start cache, and handed to every sink of that medium.
 * Each medium has its own MediaState, whose mutex guards its stats, cache and sink list. The sink
 * list is copy-on-write, so write() delivers outside the lock to a snapshot. initialize() must
 * succeed before any write, because it picks the SSRC. startDelivery() locks media in index order
 * and captures state before adding sinks, so each unit written meanwhile falls either into the
 * captured state or after the sink joins.
 */
#include <algorithm>

#include "base/secure_random.h"
#include "rtsp/protocol.h"
#include "rtsp/server.h"
#include "rtsp/server_internal.h"

namespace veltra::rtsp {

// One MediaState per medium, in the same order as description.medias; indexOf() returns positions
// into both, and later code indexes medias_ directly with them.
Stream::Impl::Impl(std::weak_ptr<detail::ServerCore> serverCore, const ServerSettings& settings,
                   SessionDescription desc)
    : description(std::move(desc)),
      server(std::move(serverCore)),
      maxPacketSize(settings.maxPacketSize),
      instantStartCache(settings.instantStartCache) {
  for (std::size_t i = 0; i < description.medias.size(); ++i) {
    medias_.push_back(std::make_unique<MediaState>());
  }
}

// Matches by identity, not by value: a Media equal to one of ours but owned elsewhere gives
// nullopt.
std::optional<std::size_t> Stream::Impl::indexOf(const Media& media) const {
  for (std::size_t i = 0; i < description.medias.size(); ++i) {
    if (description.medias[i].get() == &media) return i;
  }
  return std::nullopt;
}

namespace detail {

// Fills the headroom before each packet with '$', the channel and the packet length as 16 bits,
// high byte first; a 1400-byte packet on channel 0 gets 0x24, 0x00, 0x05, 0x78.
void writeInterleavedHeaders(rtp::PacketRun& packets, std::uint8_t channel) {
  for (std::size_t i = 0; i < packets.count(); ++i) {
    const std::size_t size = packets.packet(i).size();
    const std::span<std::uint8_t> header = packets.headroomOf(i);
    header[0] = '$';
    header[1] = channel;
    header[2] = static_cast<std::uint8_t>(size >> 8);
    header[3] = static_cast<std::uint8_t>(size & 0xFF);
  }
}

}  // namespace detail

Status Stream::Impl::write(std::size_t media, rtp::PacketRun packets, std::optional<std::size_t> decodingStart,
                           std::chrono::system_clock::time_point ntp) {
  if (packets.empty()) return success();
  // writeInterleavedHeaders() writes into this headroom, so a run laid out with any other headroom
  // is refused rather than stamped at the wrong place.
  if (packets.headroom() != packetHeadroom) return Error("RTP packets without room for the interleaved header");
  // Every packet is checked before any is stamped or counted, so a refused run changes neither the
  // stats nor the cache.
  for (std::size_t i = 0; i < packets.count(); ++i) {
    const std::size_t size = packets.packet(i).size();
    if (size > maxPacketSize) {
      return Error("RTP packet of " + std::to_string(size) + " bytes exceeds the limit of " +
                   std::to_string(maxPacketSize) + " bytes");
    }
    if (size < rtp::headerSize) return Error("RTP packet of " + std::to_string(size) + " bytes is too short");
  }
  // A decoding start beyond the run is dropped, and the unit is then treated as one where decoding
  // cannot start.
  if (decodingStart && *decodingStart >= packets.count()) decodingStart.reset();

  // What the packets tell the stream's statistics, as if written one by one.
  std::optional<std::size_t> lastReference;
  std::uint32_t payloadOctets = 0;
  for (std::size_t i = 0; i < packets.count(); ++i) {
    const std::span<std::uint8_t> packet = packets.packet(i);
    // Every packet gets this stream's SSRC, whatever the caller put there.
    rtp::setSsrcOf(packet, ssrc);
    const ByteSpan payload = rtp::payloadOf(packet);
    // The last packet whose payload passes h265PtsEqualsDts() becomes the reference; payloadOctets
    // counts payload bytes only, without RTP headers.
    if (h265PtsEqualsDts(payload)) lastReference = i;
    payloadOctets += static_cast<std::uint32_t>(payload.size());
  }
  // Channel 0 is written here for every medium.
  detail::writeInterleavedHeaders(packets, 0);
  const ByteSpan last = packets.packet(packets.count() - 1);
  const std::uint16_t lastSequenceNumber = rtp::sequenceNumberOf(last);
  const std::uint32_t lastTimestamp = rtp::timestampOf(last);
  // The 0 is never stored: stats take the reference only when one was found.
  const std::uint32_t referenceTimestamp = lastReference ? rtp::timestampOf(packets.packet(*lastReference)) : 0;
  const auto packetCount = static_cast<std::uint32_t>(packets.count());

  // One unit is shared by every sink and by the cache, so no player gets a copy of its own.
  auto unit = std::make_shared<detail::WireUnit>();
  unit->packets = std::move(packets);
  unit->decodingStart = decodingStart;
  const detail::SharedUnit shared = std::move(unit);

  std::shared_ptr<const SinkList> sinks;
  {
    // Stats, cache and the sink snapshot are taken under one lock, which is what lets
    // startDelivery() capture a consistent starting point.
    MediaState& state = *medias_[media];
    std::lock_guard lock(state.mu);
    detail::PacketStats& stats = state.stats;
    stats.hasPacket = true;
    stats.lastSequenceNumber = lastSequenceNumber;
    stats.lastTimestamp = lastTimestamp;
    stats.lastNtp = ntp;
    if (lastReference) {
      stats.hasReference = true;
      stats.referenceTimestamp = referenceTimestamp;
      stats.referenceNtp = ntp;
      // The reference is timed on the steady clock, while ntp is the wall-clock time the caller
      // passed in.
      stats.referenceWrittenAt = std::chrono::steady_clock::now();
    }
    stats.packetCount += packetCount;
    stats.octetCount += payloadOctets;
    // A cache size of 0 turns the instant-start cache off entirely.
    if (instantStartCache > 0) remember(state, shared);
    sinks = state.sinks;
  }
  // Delivery runs outside the lock on the snapshot, so a sink removed meanwhile can still receive
  // this unit.
  for (const auto& sink : *sinks) sink->deliver(shared);
  return success();
}

// Keeps `unit` for players that start later: a unit where decoding can start
// begins a new group of pictures; a group that outgrows the cache is dropped
// until the next one begins. The caller holds state.mu.
void Stream::Impl::remember(MediaState& state, const detail::SharedUnit& unit) const {
  // Worked case with a 1000-byte cache: holding 900 bytes, a 200-byte unit without a start clears
  // the cache, and later units without a start are ignored until the next start arrives.
  if (unit->decodingStart) {
    state.recent.clear();
    state.recentBytes = 0;
  } else if (state.recent.empty()) {
    return;  // no start known: nothing to build on
  }
  // Size counts the bytes as they go out on the wire, the same measure the cache limit is compared
  // with.
  const std::size_t size = unit->packets.wire(0, unit->packets.count()).size();
  if (state.recentBytes + size > instantStartCache) {
    state.recent.clear();
    state.recentBytes = 0;
    return;
  }
  state.recent.push_back(unit);
  state.recentBytes += size;
}

// Empties every medium's cache so later players are not started from units that span the break;
// stats and sinks stay as they are.
void Stream::Impl::breakContinuity() {
  for (const auto& state : medias_) {
    std::lock_guard lock(state->mu);
    state->recent.clear();
    state->recentBytes = 0;
  }
}

void Stream::Impl::startDelivery(const std::vector<MediumSink>& sinks,
                                 const std::function<void(const std::vector<detail::PlayStart>&)>& begin) {
  // In the order of the media, as every caller locks them.
  std::vector<MediumSink> ordered = sinks;
  // Sorted copy, so mutexes are always taken in ascending medium order and two callers cannot
  // deadlock each other.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::unique_lock<std::mutex>> locks;
  for (const auto& [media, sink] : ordered) locks.emplace_back(medias_[media]->mu);

  std::vector<detail::PlayStart> starts;
  // Starts follow the caller's order, not the sorted one, so starts[i] belongs to sinks[i].
  for (const auto& [media, sink] : sinks) {
    const MediaState& state = *medias_[media];
    starts.push_back({state.stats, state.recent});
  }
  // begin runs with every lock held: nothing can be written between the captured state and the
  // sinks joining. It must not call stats() or removeSink() on these media, since std::mutex is
  // not recursive.
  begin(starts);
  for (const auto& [media, sink] : sinks) {
    MediaState& state = *medias_[media];
    // Copy-on-write: writers still holding the old list keep using it unchanged.
    auto list = std::make_shared<SinkList>(*state.sinks);
    list->push_back(sink);
    state.sinks = std::move(list);
  }
}

// Matched by raw pointer; an unknown sink leaves the list as it was, though it is still copied.
void Stream::Impl::removeSink(std::size_t media, const detail::PacketSink* sink) {
  MediaState& state = *medias_[media];
  std::lock_guard lock(state.mu);
  auto sinks = std::make_shared<SinkList>(*state.sinks);
  std::erase_if(*sinks, [sink](const auto& entry) { return entry.get() == sink; });
  state.sinks = std::move(sinks);
}

// Returns a copy taken under the lock, never a reference into live state.
detail::PacketStats Stream::Impl::stats(std::size_t media) const {
  const MediaState& state = *medias_[media];
  std::lock_guard lock(state.mu);
  return state.stats;
}

// The stream keeps only a weak pointer to the server core, so it does not keep a closed server
// alive.
Stream::Stream(Server& server, SessionDescription description)
    : impl_(std::make_shared<Impl>(server.impl().core, server.impl().core->settings, std::move(description))) {}

Stream::~Stream() = default;

Status Stream::initialize() {
  // Once it has succeeded, further calls change nothing, and the SSRC stays the same.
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

// The same SSRC serves every format of the stream.
std::uint32_t Stream::ssrc(const H265Format&) const { return impl_->ssrc; }

Status Stream::writePacket(const Media& media, rtp::Packet packet, std::chrono::system_clock::time_point ntp) {
  // Copies the lone packet into a fresh run with the headroom write() demands; it starts decoding
  // at index 0 when its payload passes h265StartsDecoding().
  rtp::PacketRun single(packetHeadroom);
  const std::span<std::uint8_t> bytes = single.append(packet.size());
  std::copy(packet.wire().begin(), packet.wire().end(), bytes.begin());
  const bool startsDecoding = h265StartsDecoding(packet.payload());
  return writeAccessUnit(media, std::move(single), startsDecoding ? std::optional<std::size_t>(0) : std::nullopt,
                         ntp);
}

void Stream::breakContinuity() { impl_->breakContinuity(); }

Status Stream::writeAccessUnit(const Media& media, rtp::PacketRun packets, std::optional<std::size_t> decodingStart,
                               std::chrono::system_clock::time_point ntp) {
  // Checked here rather than in write(), so writePacket() and writeAccessUnit() both refuse an
  // uninitialized stream or a foreign medium.
  if (!impl_->initialized.load()) return Error("RTSP stream is not initialized");
  const auto index = impl_->indexOf(media);
  if (!index) return Error("medium does not belong to the stream");
  return impl_->write(*index, std::move(packets), decodingStart, ntp);
}

}  // namespace veltra::rtsp
