// One player's RTSP connection: reads requests and interleaved frames,
// answers them, and writes responses, RTP and RTCP back to the player.
//
// The first request head decides how the RTSP bytes travel (see
// transport.h): plainly, in a WebSocket, or through an HTTP tunnel whose POST
// half joins the GET half's connection. Past that the engine is the same for
// every transport: requests, sessions, the outbox and the time-outs.
//
// Everything runs on the connection's strand except enqueueUnit(), which
// streams call from any thread; the outbox is therefore under a mutex.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtsp/http_tunnel.h"
#include "rtsp/protocol.h"
#include "rtsp/request_parser.h"

#include "rtsp/response.h"
#include "rtsp/server_internal.h"
#include "rtsp/transport.h"

namespace veltra::rtsp::detail {

class Connection;

// A playing session's outlet for one medium. Everything but the channels is
// guarded by the connection's outbox lock.
//
// A player gets access units whole or not at all. One that joins, or that
// lost units because it did not keep up, waits for a unit where decoding
// can start: the pictures before it refer to pictures it never received.
class SessionSink final : public PacketSink {
 public:
  SessionSink(std::shared_ptr<Connection> connection, ChannelPair channels)
      : connection_(std::move(connection)), channels(channels) {}
  void deliver(const SharedUnit& unit) override;

  const std::shared_ptr<Connection> connection_;
  const ChannelPair channels;  // RTP, RTCP

  std::size_t queued = 0;       // packets waiting in the outbox
  bool active = true;           // false once the session has ended
  bool awaitingStart = true;    // nothing until a unit where decoding can start
  // The last unit lost for want of room; nothing when none was lost yet.
  std::optional<std::chrono::steady_clock::time_point> lastLoss;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, boost::asio::ip::tcp::socket socket, std::uint64_t serial);

  void start();
  // Accept order, and whether a whole request has arrived yet: a connection
  // that never sent one may make room for a new player when the server is
  // full. Callable from any thread.
  std::uint64_t serial() const { return serial_; }
  bool established() const { return established_.load(std::memory_order_relaxed); }
  // Closes the socket and ends every session; callable from any thread.
  void close();

  // Queues an access unit for a session, whole or not at all (see
  // SessionSink). Callable from any thread.
  void enqueueUnit(SessionSink& sink, const SharedUnit& unit);

  // Hands the POST half of this connection's HTTP tunnel over (the socket
  // released from the connection that read its head, and the bytes that
  // came after the head). Callable from any thread.
  void joinTunnelPost(boost::asio::ip::tcp::socket::native_handle_type post,
                      boost::asio::ip::tcp::socket::protocol_type protocol, std::string carried);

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

  // A response, the transport's own bytes, or packets [first, last) of a
  // shared unit for one session. The transport's message header goes in
  // front of each item but a raw one.
  struct OutItem {
    std::string text;
    bool raw = false;  // `text` goes out as it is: an HTTP answer, a WebSocket control frame
    SharedUnit unit;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    websocket::FrameHeader header;  // made when the item is first sent
    std::size_t offset = 0;         // bytes of it, header included, already sent
    std::uint8_t channel = 0;
    SessionSink* sink = nullptr;  // owner of a media item
    bool counted = true;          // toward the sink's queue bound
    std::size_t packets() const { return last - first; }
  };

  struct Reply {
    Response response;
    Session* startPlaying = nullptr;
    std::vector<std::string> mediumUrls;  // PLAY: the RTP-Info url of each medium
  };

  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<bool> readOpening();
  boost::asio::awaitable<void> readRtsp();
  bool takeMessages();
  void answerMalformedRequest();
  void endOfInput();
  void noteRequestProgress();
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> watchLoop();
  boost::asio::awaitable<void> reportLoop(std::string sessionId);
  boost::asio::awaitable<void> lingerAndClose();

  // What the first request opens (connection_opening.cpp); false when the
  // connection reads no RTSP.
  bool open(const OpeningHead& head);
  bool openAs(const Request& head);
  bool openWebSocket(const WebSocketOpen& open, std::string carried);
  bool openTunnelGet(const TunnelGet& get);
  boost::asio::awaitable<void> watchTunnelGetHalf();
  void handOverTunnelPost(const TunnelPost& post, std::string carried);
  void refuseInHttp(int status);
  void acceptTunnelPost(boost::asio::ip::tcp::socket post, std::string carried);

  void doClose();
  void handleRequest(const Request& request);
  // 401 with a challenge unless the verdict is Accepted.
  void answerRequest(const Request& request, DigestVerdict verdict);
  // With authentication (connection_auth.cpp): requests wait in order for
  // their turn, each checked as it comes to the head.
  void waitForAnswer(const Request& request);
  void answerInTurn();
  void waitForTurn(std::chrono::steady_clock::time_point at);
  const std::string& peerAddress();
  void dispatch(const Request& request, Reply& reply);
  void onOptions(Session* session, Reply& reply);
  void onDescribe(const Request& request, Session* session, Reply& reply);
  void onSetup(const Request& request, Reply& reply);
  void onPlay(const Request& request, Session& session, Reply& reply);
  void onGetParameter(Session& session, Reply& reply);
  void startPlaying(Session& session, Reply& reply);
  void queueBurst(SessionSink& sink, const std::vector<SharedUnit>& burst);
  static std::string rtpInfo(const std::vector<std::string>& mediumUrls, const std::vector<PlayStart>& starts);
  void endSession(const std::string& id);
  void sendSenderReports(Session& session);
  ChannelsInUse channelsInUse() const;

  void queueResponse(const Response& response);
  void queueText(std::string text, bool raw);
  void queueReport(SessionSink& sink, SharedUnit report);
  bool responsesBacklogged();
  // Moves up to a batch of items out of the outbox; marks the writer idle
  // when there are none.
  bool sendNowIfIdle(OutItem& item);
  void takeBatch(std::vector<OutItem>& batch);
  static std::size_t payloadSize(const OutItem& item);
  void gatherBuffers(std::vector<OutItem>& batch);
  void addBuffer(ByteSpan bytes, std::size_t& skip);
  void wakeWriter();
  void noteWriteStarted();

  ServerCore& core_;
  boost::asio::ip::tcp::socket socket_;
  const std::uint64_t serial_;
  std::atomic<bool> established_{false};
  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer readerWake_;
  boost::asio::steady_timer watchdog_;
  RequestParser parser_;
  // Plain until the first request head says otherwise; fixed from then on,
  // before any session exists, so enqueueUnit() may use it from any thread.
  std::unique_ptr<Transport> transport_;
  HttpTunnelTransport* tunnel_ = nullptr;  // transport_, when it is an HTTP tunnel
  std::string tunnelCookie_;               // of the tunnel this connection opened
  // The writer's gathered buffers, and interleaved headers made for players
  // whose channel differs from the one a unit was serialised with.
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<std::array<std::uint8_t, 4>> ownHeaders_;
  std::map<std::string, std::unique_ptr<Session>, std::less<>> sessions_;

  // Strand only.
  bool closedOnStrand_ = false;
  bool closeAfterFlush_ = false;
  bool readerWaiting_ = false;
  bool writing_ = false;
  std::chrono::steady_clock::time_point lastActivity_;
  std::optional<std::chrono::steady_clock::time_point> requestStartedAt_;
  std::chrono::steady_clock::time_point writeStartedAt_;
  std::optional<std::chrono::steady_clock::time_point> closeBy_;
  // Requests not answered yet while authentication holds answers back.
  struct WaitingRequest {
    Request request;
    std::optional<DigestVerdict> verdict;  // once checked
    std::chrono::steady_clock::time_point answerAt{};
  };
  std::deque<WaitingRequest> waiting_;
  std::unique_ptr<boost::asio::steady_timer> turnTimer_;  // made when first needed
  std::string peerAddress_;

  // Outbox, shared with the threads that write packets.
  std::mutex outMu_;
  std::deque<OutItem> out_;
  std::size_t pendingResponses_ = 0;
  bool writerIdle_ = false;
  bool closed_ = false;
};

}  // namespace veltra::rtsp::detail
