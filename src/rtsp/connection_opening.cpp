// What the first request of a connection opens: RTSP straight away, a
// WebSocket, or one half of an HTTP tunnel. Everything here runs on the
// connection's strand but joinTunnelPost().
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <unistd.h>

#include "rtsp/connection.h"

namespace veltra::rtsp::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool Connection::open(const OpeningHead& head) {
  if (std::holds_alternative<InterleavedStart>(head)) return true;
  if (const auto* failure = std::get_if<OpeningFailure>(&head)) {
    if (failure->http) {
      refuseInHttp(httpBadRequest);
    } else {
      answerMalformedRequest();
    }
    return false;
  }
  return openAs(std::get<Request>(head));
}

bool Connection::openAs(const Request& head) {
  const Opening opening = classifyOpening(head);
  if (std::holds_alternative<PlainRtsp>(opening)) return true;  // the parser keeps the request
  // An HTTP head: what follows it is no RTSP.
  lastActivity_ = Clock::now();
  std::string carried = parser_.takeBytesAfterHead();
  if (const auto* refusal = std::get_if<HttpRefusal>(&opening)) {
    refuseInHttp(refusal->status);
    return false;
  }
  if (const auto* webSocket = std::get_if<WebSocketOpen>(&opening)) return openWebSocket(*webSocket, std::move(carried));
  // Nothing after a GET head is meant for us.
  if (const auto* get = std::get_if<TunnelGet>(&opening)) return openTunnelGet(*get);
  handOverTunnelPost(std::get<TunnelPost>(opening), std::move(carried));
  return false;
}

void Connection::refuseInHttp(int status) {
  queueText(httpRefusalAnswer(status), true);
  closeAfterFlush_ = true;
}

bool Connection::openWebSocket(const WebSocketOpen& open, std::string carried) {
  queueText(webSocketAnswer(open), true);
  transport_ = std::make_unique<WebSocketTransport>(socket_, std::move(carried));
  return true;
}

// The GET half answers at once, then waits for its POST half. It stays open
// whatever its Connection header says: its answer runs until the tunnel ends.
bool Connection::openTunnelGet(const TunnelGet& get) {
  if (!core_.openTunnel(get.cookie, weak_from_this())) {
    refuseInHttp(httpCookieInUse);
    return false;
  }
  tunnelCookie_ = get.cookie;
  queueText(tunnelGetAnswer(), true);
  auto tunnel = std::make_unique<HttpTunnelTransport>(socket_);
  tunnel_ = tunnel.get();
  transport_ = std::move(tunnel);
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->watchTunnelGetHalf(); },
                 asio::detached);
  return true;
}

// Closing either half ends the tunnel; the GET half carries nothing in, so
// it is only watched for its end.
asio::awaitable<void> Connection::watchTunnelGetHalf() {
  co_await tunnel_->watchGetHalf();
  doClose();
}

// The POST half's socket moves to the GET half's connection, and this
// connection ends without closing it.
void Connection::handOverTunnelPost(const TunnelPost& post, std::string carried) {
  const ServerCore::TunnelJoin join = core_.joinTunnel(post.cookie, *this);
  if (join.refusal != 0) {
    refuseInHttp(join.refusal);
    return;
  }
  if (!join.get) {
    doClose();
    return;
  }
  boost::system::error_code ec;
  const auto protocol = socket_.local_endpoint(ec).protocol();
  const auto handle = ec ? asio::ip::tcp::socket::native_handle_type(-1) : socket_.release(ec);
  if (ec) {
    join.get->close();
  } else {
    join.get->joinTunnelPost(handle, protocol, std::move(carried));
  }
  doClose();
}

void Connection::joinTunnelPost(asio::ip::tcp::socket::native_handle_type post,
                                asio::ip::tcp::socket::protocol_type protocol, std::string carried) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), post, protocol, carried = std::move(carried)]() mutable {
    asio::ip::tcp::socket socket(self->socket_.get_executor());
    boost::system::error_code ec;
    socket.assign(protocol, post, ec);
    if (ec) {
      ::close(post);
      self->doClose();
      return;
    }
    self->acceptTunnelPost(std::move(socket), std::move(carried));
  });
}

void Connection::acceptTunnelPost(asio::ip::tcp::socket post, std::string carried) {
  if (closedOnStrand_ || !tunnel_) return;  // the socket closes as `post` goes
  tunnel_->joinPost(std::move(post), std::move(carried));
}

}  // namespace veltra::rtsp::detail
