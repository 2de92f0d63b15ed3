// Our RTSP 1.0 server (RFC 2326): serves streams to players over TCP with RTP
// and RTCP interleaved on the RTSP connection. It never accepts publishers.
//
// Threading: the server runs its own I/O threads. Stream::writePacket may be
// called from any thread; a packet is serialised once and shared by every
// playing session's write queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "rtp/packet.h"
#include "rtp/packet_run.h"
#include "rtsp/description.h"
#include "rtsp/digest_auth.h"
#include "rtsp/failure_throttle.h"

namespace veltra::rtsp {

class Server;
class Stream;

// Bytes a PacketRun keeps in front of every packet for Stream::writeAccessUnit:
// the interleaved header ("$", channel, 16-bit length) of an RTSP connection.
inline constexpr std::size_t packetHeadroom = 4;

// What the handler is told about a DESCRIBE, SETUP or PLAY request.
struct RequestContext {
  std::string method;
  std::string url;   // the request URL as sent
  std::string path;  // percent-decoded once; DESCRIBE: one trailing "/" removed;
                     // SETUP: the part from "/trackID=" on (or a final "/") removed
  std::string query;
};

struct StreamResponse {
  int status = 404;
  std::shared_ptr<Stream> stream;  // set with status 200
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual StreamResponse onDescribe(const RequestContext& context) = 0;
  virtual StreamResponse onSetup(const RequestContext& context) = 0;
  virtual int onPlay(const RequestContext& context) = 0;
};

struct ServerSettings {
  std::string listenAddress;  // ":port"; every local address, IPv4 and IPv6
  Handler* handler = nullptr;
  // Reads bound publishing sessions only, which this server never accepts.
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};  // one write to a player
  std::chrono::milliseconds idleTimeout{60000};   // no whole request or frame from a player
  std::chrono::milliseconds requestTimeout{10000};  // a request's first byte to its last
  // Player connections at most (0: no limit). When full, a new player takes
  // the place of the oldest connection that has not sent a whole request
  // yet, or is refused when there is none: players already playing are
  // never disturbed by new ones.
  std::size_t maxConnections = 0;
  std::chrono::milliseconds senderReportPeriod{10000};
  std::size_t writeQueueSize = 256;  // packets waiting per playing session
  // Instant start: each stream keeps the access units since the last one
  // where decoding can start, up to this many bytes, and a player that
  // starts playing gets them at once, then the live ones. 0: off, a player
  // waits for the next unit where decoding can start.
  std::size_t instantStartCache = 0;
  std::size_t maxPacketSize = 1472;  // larger RTP packets are refused

  // When set, every request must carry these credentials (HTTP Digest, MD5)
  // or is answered 401. Nothing: anyone who reaches the port may play.
  std::optional<Credentials> credentials{};
  // How long a nonce of a 401 answer may be used; a player then gets a new
  // one without having to ask its user (stale=TRUE).
  std::chrono::seconds nonceLifetime{60};
  FailureThrottle::Limits failureThrottle{};
};

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener and starts serving on the server's own threads.
  Status start();
  // Blocks until the server has stopped by itself (its listener failed) or
  // close() was called; returns the stop error.
  Error wait();
  void close();
  bool running() const;

  // The port actually bound (useful with ":0" in tests).
  std::uint16_t port() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Stream {
 public:
  Stream(Server& server, SessionDescription description);
  ~Stream();

  // Fails when the server is not running.
  Status initialize();

  const SessionDescription& description() const;
  std::uint32_t ssrc(const H265Format& format) const;

  // Writes one RTP packet of `media` with its NTP (wall-clock) time: replaces
  // the packet's SSRC with the stream's own, refuses a packet larger than the
  // server's limit, queues it for every session playing the stream and
  // records it for RTP-Info and sender reports. Delivery faults of single
  // players are not reported here.
  Status writePacket(const Media& media, rtp::Packet packet,
                     std::chrono::system_clock::time_point ntp);

  // Writes one access unit of `media`: its packets in order, timestamps set,
  // each behind packetHeadroom bytes, with the unit's NTP (wall-clock) time.
  // `decodingStart` is the packet from which a player that starts now can
  // decode. The same as one writePacket per packet, except that the unit is
  // serialised once for every player and each playing session gets it
  // whole (from `decodingStart` on while it waits for a start) or not at all.
  // A packet over the server's limit refuses the whole unit.
  Status writeAccessUnit(const Media& media, rtp::PacketRun packets, std::optional<std::size_t> decodingStart,
                         std::chrono::system_clock::time_point ntp);

  // The units written so far do not lead to the ones written next (the
  // source was reconnected): players that start now get none of them.
  void breakContinuity();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltra::rtsp
