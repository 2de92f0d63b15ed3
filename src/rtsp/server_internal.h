// Pieces shared by the server's listener, its connections and its streams.
// Not part of the unit's interface.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "net/io_threads.h"
#include "rtsp/gatekeeper.h"
#include "rtsp/server.h"
#include "rtsp/stderr_lines.h"

namespace veltra::rtsp {
namespace detail {

class Connection;

// Packets in wire form, serialised once and shared by every player: an
// access unit, or a sender report. Each packet sits behind its interleaved
// header, made for `channel`; a player on another channel gets headers of
// its own in front of the same packet bytes.
struct WireUnit {
  rtp::PacketRun packets{packetHeadroom};
  std::uint8_t channel = 0;
  std::optional<std::size_t> decodingStart;  // where a player that starts now may begin
};
using SharedUnit = std::shared_ptr<const WireUnit>;

// Fills the headroom of every packet of `packets` with its interleaved header.
void writeInterleavedHeaders(rtp::PacketRun& packets, std::uint8_t channel);

// Where a stream drops the access units of one medium for one playing
// session.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Called from any thread; never blocks on the network.
  virtual void deliver(const SharedUnit& unit) = 0;
};

// What a stream remembers of the packets written to one medium.
struct PacketStats {
  bool hasPacket = false;
  std::uint16_t lastSequenceNumber = 0;
  std::uint32_t lastTimestamp = 0;
  std::chrono::system_clock::time_point lastNtp{};

  // The last packet whose presentation time equals its decoding time: the
  // reference of sender reports.
  bool hasReference = false;
  std::uint32_t referenceTimestamp = 0;
  std::chrono::system_clock::time_point referenceNtp{};
  std::chrono::steady_clock::time_point referenceWrittenAt{};

  std::uint32_t packetCount = 0;
  std::uint32_t octetCount = 0;  // payload octets
};

// State shared by the server object, its listener and its connections.
struct ServerCore {
  explicit ServerCore(ServerSettings serverSettings) : settings(std::move(serverSettings)) {
    if (settings.credentials) {
      gatekeeper = std::make_unique<Gatekeeper>(*settings.credentials, settings.nonceLifetime,
                                                settings.failureThrottle);
    }
  }

  ServerSettings settings;
  std::unique_ptr<Gatekeeper> gatekeeper;  // players must authenticate
  std::unique_ptr<net::IoThreads> io;  // while started
  std::atomic<bool> running{false};
  StderrLines stderrLines;

  // Live connections, so that closing the server can close them.
  std::mutex connectionsMu;
  bool closing = false;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections;

  // HTTP tunnels by session cookie. A cookie belongs to the GET half that
  // opened it, until that connection closes; one POST half may join it. A
  // joined POST socket is held by the GET half's connection and still
  // counts toward maxConnections. Guarded by connectionsMu.
  struct OpenTunnel {
    std::weak_ptr<Connection> get;
    bool postJoined = false;
  };
  std::unordered_map<std::string, OpenTunnel> tunnels;
  std::size_t joinedPosts = 0;

  // Connections counted toward maxConnections. The caller holds connectionsMu.
  std::size_t connectionCount() const { return connections.size() + joinedPosts; }

  // Files the cookie of a GET half; false when it is in use.
  bool openTunnel(const std::string& cookie, std::weak_ptr<Connection> get);
  // Called by the GET half's connection as it closes. The caller holds
  // connectionsMu.
  void closeTunnel(const std::string& cookie);

  // A POST half joining the tunnel of `cookie`: the GET half's connection,
  // or the HTTP status to refuse with. Neither when the POST's connection is
  // already being closed. From here on the POST counts as part of the GET
  // half's connection.
  struct TunnelJoin {
    std::shared_ptr<Connection> get;
    int refusal = 0;
  };
  TunnelJoin joinTunnel(const std::string& cookie, const Connection& post);
};

}  // namespace detail

struct Server::Impl {
  explicit Impl(ServerSettings settings);

  std::shared_ptr<detail::ServerCore> core;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> acceptRetryTimer;
  std::uint16_t port = 0;

  // Set once the server has stopped by itself or was closed.
  std::mutex stopMu;
  std::condition_variable stopChanged;
  bool stopped = false;
  bool closed = false;
  Error stopError;
};

namespace detail {

// Where a player that starts playing a medium begins: the stream's
// statistics at that moment (for RTP-Info), and the units it gets before the
// live ones (instant start; the first begins where decoding can start).
struct PlayStart {
  PacketStats stats;
  std::vector<SharedUnit> burst;
};

}  // namespace detail

struct Stream::Impl {
  Impl(std::weak_ptr<detail::ServerCore> serverCore, const ServerSettings& settings, SessionDescription desc);

  std::optional<std::size_t> indexOf(const Media& media) const;
  Status write(std::size_t media, rtp::PacketRun packets, std::optional<std::size_t> decodingStart,
               std::chrono::system_clock::time_point ntp);

  // Starts delivery of the given media to their sinks. With the media
  // locked against writes, `begin` sees where each stands and queues what
  // must come first (the PLAY answer, the bursts); the sinks are added
  // before the lock is let go, so every later unit follows without a gap and
  // without a duplicate.
  using MediumSink = std::pair<std::size_t, std::shared_ptr<detail::PacketSink>>;
  void startDelivery(const std::vector<MediumSink>& sinks,
                     const std::function<void(const std::vector<detail::PlayStart>&)>& begin);
  void removeSink(std::size_t media, const detail::PacketSink* sink);
  detail::PacketStats stats(std::size_t media) const;
  void breakContinuity();

  SessionDescription description;
  std::weak_ptr<detail::ServerCore> server;
  std::size_t maxPacketSize;
  std::size_t instantStartCache;
  std::uint32_t ssrc = 0;  // set once, before `initialized`
  std::atomic<bool> initialized{false};

 private:
  using SinkList = std::vector<std::shared_ptr<detail::PacketSink>>;
  struct MediaState {
    mutable std::mutex mu;
    // Replaced, never changed in place, so writers iterate it unlocked.
    std::shared_ptr<const SinkList> sinks = std::make_shared<const SinkList>();
    detail::PacketStats stats;
    // Instant start: the units since the last one where decoding can start,
    // shared with every player. Empty while none is known: at first, after
    // a group of pictures outgrew the cache, and after a break.
    std::vector<detail::SharedUnit> recent;
    std::size_t recentBytes = 0;
  };
  void remember(MediaState& state, const detail::SharedUnit& unit) const;
  std::vector<std::unique_ptr<MediaState>> medias_;
};

}  // namespace veltra::rtsp
