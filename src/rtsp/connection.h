// One player's RTSP connection: reads requests and interleaved frames,
// answers them, and writes responses, RTP and RTCP back on the same socket.
//
// Everything runs on the connection's strand except enqueueMedia(), which
// streams call from any thread; the outbox is therefore under a mutex.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rtsp/protocol.h"
#include "rtsp/request_parser.h"
#include "rtsp/response.h"
#include "rtsp/server_internal.h"

namespace veltra::rtsp::detail {

class Connection;

// A playing session's outlet for one medium. Its queue accounting is guarded
// by the connection's outbox lock.
class SessionSink final : public PacketSink {
 public:
  SessionSink(std::shared_ptr<Connection> connection, std::uint8_t rtpChannel)
      : connection_(std::move(connection)), rtpChannel_(rtpChannel) {}
  void deliver(const SharedPacket& packet) override;

  std::size_t queued = 0;  // packets waiting in the outbox
  bool active = true;      // false once the session has ended

 private:
  std::shared_ptr<Connection> connection_;
  std::uint8_t rtpChannel_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, boost::asio::ip::tcp::socket socket);

  void start();
  // Closes the socket and ends every session; callable from any thread.
  void close();

  // Queues one RTP or RTCP packet of a session; drops it when the session
  // already has a full queue. Callable from any thread.
  void enqueueMedia(SessionSink& sink, std::uint8_t channel, SharedPacket packet);

 private:
  struct Session {
    struct Medium {
      std::size_t index = 0;
      ChannelPair channels;
      std::shared_ptr<SessionSink> sink;
    };
    std::string id;
    std::shared_ptr<Stream> stream;
    std::string cameraRawPath;  // for RTP-Info urls
    std::vector<Medium> media;
    bool playing = false;
    std::unique_ptr<boost::asio::steady_timer> reportTimer;
  };

  struct OutItem {
    SharedPacket packet;        // media: RTP or RTCP wire bytes
    std::string text;           // or a response
    std::array<std::uint8_t, 4> prefix{};  // interleaved header of a media item
    SessionSink* sink = nullptr;           // owner of a media item
  };

  struct Reply {
    Response response;
    Session* startPlaying = nullptr;
  };

  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> watchLoop();
  boost::asio::awaitable<void> reportLoop(std::string sessionId);
  boost::asio::awaitable<void> lingerAndClose();

  void doClose();
  void handleRequest(const Request& request);
  void dispatch(const Request& request, Reply& reply);
  void onOptions(Session* session, Reply& reply);
  void onDescribe(const Request& request, Session* session, Reply& reply);
  void onSetup(const Request& request, Reply& reply);
  void onPlay(const Request& request, Session& session, Reply& reply);
  void onGetParameter(Session& session, Reply& reply);
  void startPlaying(Session& session);
  void endSession(const std::string& id);
  void sendSenderReports(Session& session);
  ChannelsInUse channelsInUse() const;

  void queueResponse(const Response& response);
  bool responsesBacklogged();
  // Moves up to a batch of items out of the outbox; marks the writer idle
  // when there are none.
  void takeBatch(std::vector<OutItem>& batch);
  void wakeWriter();
  void noteWriteStarted();

  ServerCore& core_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer readerWake_;
  boost::asio::steady_timer watchdog_;
  RequestParser parser_;
  std::array<char, 4096> readBuffer_{};
  std::map<std::string, std::unique_ptr<Session>, std::less<>> sessions_;

  // Strand only.
  bool closedOnStrand_ = false;
  bool closeAfterFlush_ = false;
  bool readerWaiting_ = false;
  bool writing_ = false;
  std::chrono::steady_clock::time_point lastActivity_;
  std::chrono::steady_clock::time_point writeStartedAt_;
  std::optional<std::chrono::steady_clock::time_point> closeBy_;

  // Outbox, shared with the threads that write packets.
  std::mutex outMu_;
  std::deque<OutItem> out_;
  std::size_t pendingResponses_ = 0;
  bool writerIdle_ = false;
  bool closed_ = false;
};

}  // namespace veltra::rtsp::detail
