/*
 * A WebSocket client over TLS, driven by Boost.Asio coroutines. dial resolves the host, connects
 * over TCP, runs the TLS handshake with certificate checks against the dialled name, then sends
 * the HTTP upgrade request, all under one connect limit. After that, writeText and writeBinary
 * send masked frames, and readMessage feeds received bytes into reader_, answering pings, close
 * frames and faults itself until a whole message comes out. Each limit is a Deadline whose expiry
 * calls abortIo to close the socket, which makes the pending operation fail. The caller then
 * checks expired() to report a timeout in place of the socket error.
 */
#include "websocket/client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/secure_random.h"

namespace veltra::websocket {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
// Completions come back as tuples of error code and result instead of exceptions, so each step
// turns its own error code into an Error.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// For example, 5000 ms gives "5s" and 1500 ms gives "1500ms".
std::string durationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

bool isEndOfStream(const boost::system::error_code& ec) {
  // A TLS peer that drops the connection without close_notify shows up as stream_truncated; both
  // cases count as the end of the stream.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Error unexpectedEof() { return Error(closeErrorText(closeAbnormal, "unexpected EOF")); }

// The TLS layer's message, with the verification result when that failed.
Error tlsError(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = "tls: " + ec.message();
  // The verification text is appended only when the result is not X509_V_OK, which happens when
  // the handshake failed on the peer's certificate.
  const long verifyResult = SSL_get_verify_result(ssl);
  if (verifyResult != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verifyResult);
  }
  return Error(std::move(text));
}

// Server name indication for a host name; checks of the certificate's name
// (DNS) or address (IP) against what was dialled.
Status setPeerIdentity(SSL* ssl, const std::string& name) {
  // An address literal gets no server name indication; the certificate's IP entries are matched
  // instead of a host name.
  if (isIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return Error("tls: cannot set the expected address " + name);
    }
    return success();
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    return Error("tls: cannot set the server name " + name);
  }
  return success();
}

// Every frame gets a fresh masking key from the secure random source.
std::array<std::uint8_t, 4> newMaskingKey() {
  std::array<std::uint8_t, 4> key;
  secureRandomBytes(key);
  return key;
}

}  // namespace

// state_ is shared with the handler of each pending wait, so a handler that runs after the
// Deadline is destroyed can still see that it is gone.
Deadline::Deadline(const asio::any_io_executor& executor)
    : timer_(executor), state_(std::make_shared<State>()) {}

// A handler still queued finds gone set and returns without touching this object.
Deadline::~Deadline() { state_->gone = true; }

// For example, a wait due in 10 s is rearmed when a new limit of 2 s is set. A wait due in 1 s
// under a new limit of 5 s keeps running, and onTimer then sees now < due and waits again for the
// remaining 4 s.
void Deadline::start(std::chrono::milliseconds limit, std::function<void()> onExpiry) {
  State& state = *state_;
  state.active = true;
  state.expired = false;
  state.due = std::chrono::steady_clock::now() + limit;
  state.onExpiry = std::move(onExpiry);
  // A timer that would fire after the new limit must be moved forward;
  // one that fires earlier finds the limit moved and waits for the rest.
  if (!state.waiting || timer_.expiry() > state.due) {
    timer_.expires_at(state.due);  // abandons any wait outstanding
    wait();
  }
}

// Only active is cleared: the timer keeps running, and its handler returns without calling
// onExpiry.
void Deadline::stop() { state_->active = false; }

void Deadline::wait() {
  State& state = *state_;
  state.waiting = true;
  // expires_at completes an abandoned wait with an error; the generation makes that stale handler
  // return, so only the latest wait reaches onTimer.
  const std::uint64_t generation = ++state.waitGeneration;
  timer_.async_wait([this, state = state_, generation](const boost::system::error_code& ec) {
    if (state->gone || state->waitGeneration != generation) return;  // gone, or a newer wait took over
    onTimer(ec);
  });
}

// start can move due later without rearming the timer, so expiry is judged against due here rather
// than taken from the timer firing.
void Deadline::onTimer(const boost::system::error_code& ec) {
  State& state = *state_;
  state.waiting = false;
  if (ec || !state.active) return;
  if (std::chrono::steady_clock::now() < state.due) {
    timer_.expires_at(state.due);
    wait();
    return;
  }
  // active is cleared and expired set before onExpiry runs, so the operation that the callback
  // makes fail already sees expired() as true.
  state.active = false;
  state.expired = true;
  state.onExpiry();
}

// reader_ is given maxMessageSize, the limit it checks incoming messages against.
Connection::Connection(const asio::any_io_executor& executor, asio::ssl::context& tls,
                       ClientOptions options)
    : options_(options),
      resolver_(executor),
      stream_(executor, tls),
      readDeadline_(executor),
      writeDeadline_(executor),
      reader_(options.maxMessageSize) {}

Connection::~Connection() = default;

// Ends whatever is in progress for good: an operation that starts after a
// limit has passed fails at once instead of waiting on a dead peer.
void Connection::abortIo() {
  // Closing the socket makes any pending read, write or handshake complete with an error; errors
  // from closing are ignored because the connection is finished either way.
  resolver_.cancel();
  boost::system::error_code ignored;
  stream_.lowest_layer().close(ignored);
}

awaitable<Result<std::unique_ptr<Connection>>> Connection::dial(std::string_view hostText,
                                                                std::string_view path,
                                                                std::string_view userAgent,
                                                                asio::ssl::context& tls,
                                                                ClientOptions options) {
  // A host text that does not parse fails before any connection object is made.
  auto address = parseHostText(hostText);
  if (!address) co_return address.error();
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> connection(new Connection(executor, tls, options));

  Connection& self = *connection;
  // One limit covers lookup, TCP connect, TLS handshake and the upgrade answer together. The
  // callback's reference to self stays usable because destroying the connection marks its deadline
  // gone.
  self.readDeadline_.start(options.connectTimeout, [&self] { self.abortIo(); });
  Status status = co_await self.connect(*address);
  if (status) status = co_await self.upgrade(*address, path, userAgent);
  // expired is read before stop and takes precedence, so the error that abortIo caused is reported
  // as a dial timeout instead.
  const bool timedOut = self.readDeadline_.expired();
  self.readDeadline_.stop();
  if (timedOut) co_return Error("websocket: dial timed out after " + durationText(options.connectTimeout));
  if (!status) co_return status.error();
  co_return connection;
}

awaitable<Status> Connection::connect(const HostAddress& address) {
  const std::string where = address.name + ":" + std::to_string(address.port);
  auto [resolveError, endpoints] =
      co_await resolver_.async_resolve(address.name, std::to_string(address.port), useTuple);
  if (resolveError) co_return Error("dial tcp: lookup " + address.name + ": " + resolveError.message());

  auto [connectError, endpoint] = co_await asio::async_connect(stream_.lowest_layer(), endpoints, useTuple);
  if (connectError) co_return Error("dial tcp " + where + ": " + connectError.message());
  // Small frames such as pongs and closes go out at once instead of waiting to be coalesced with
  // later data.
  stream_.lowest_layer().set_option(asio::ip::tcp::no_delay(true));

  // The name must be set before the handshake for the server name indication and the certificate
  // name check to apply to it.
  if (Status identity = setPeerIdentity(stream_.native_handle(), address.name); !identity) {
    co_return identity;
  }
  // With verify_peer, the handshake fails on a certificate the TLS context does not accept or that
  // does not match the identity set above.
  stream_.set_verify_mode(asio::ssl::verify_peer);
  auto [handshakeError] = co_await stream_.async_handshake(asio::ssl::stream_base::client, useTuple);
  if (handshakeError) co_return tlsError(handshakeError, stream_.native_handle());
  co_return success();
}

// Sends the upgrade request and checks the answer's head. Bytes that arrive
// after the head already belong to the first frames.
awaitable<Status> Connection::upgrade(const HostAddress& address, std::string_view path,
                                      std::string_view userAgent) {
  // The same key goes into the request and to checkUpgradeAnswer, which checks the answer against
  // it.
  const std::string key = newHandshakeKey();
  const std::string request = upgradeRequest(address.hostText, path, userAgent, key);
  auto [writeError, written] = co_await asio::async_write(stream_, asio::buffer(request), useTuple);
  if (writeError) co_return Error("websocket: write: " + writeError.message());

  std::string received;
  std::size_t headEnd = std::string::npos;
  // The size is checked before each read, so received can exceed maxAnswerHeadSize by at most one
  // buffer before the check rejects it.
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > options_.maxAnswerHeadSize) co_return Error("websocket: bad handshake");
    auto [readError, size] = co_await stream_.async_read_some(asio::buffer(readBuffer_), useTuple);
    if (readError) {
      co_return Error(isEndOfStream(readError) ? "websocket: bad handshake: unexpected EOF"
                                               : "websocket: read: " + readError.message());
    }
    received.append(readBuffer_.data(), size);
  }
  headEnd += 4;
  // The end of the head can arrive inside the read that crossed the limit, so the head's own
  // length is checked too.
  if (headEnd > options_.maxAnswerHeadSize) co_return Error("websocket: bad handshake");
  if (Status checked = checkUpgradeAnswer(std::string_view(received).substr(0, headEnd), key); !checked) {
    co_return checked;
  }
  // Frame bytes that came in the same reads as the head go to reader_ first, so none are lost.
  reader_.feed(asBytes(std::string_view(received).substr(headEnd)));
  co_return success();
}

awaitable<Status> Connection::writeText(std::string_view text) {
  co_return co_await writeMessage(Opcode::Text, text);
}

awaitable<Status> Connection::writeBinary(std::string_view data) {
  co_return co_await writeMessage(Opcode::Binary, data);
}

awaitable<Status> Connection::writeMessage(Opcode type, std::string_view data) {
  if (closed_) co_return Error("websocket: use of closed connection");
  // One frame per 4096 payload bytes; an empty message is one empty frame.
  std::size_t offset = 0;
  Opcode opcode = type;
  // The do-while sends one frame even for an empty message. For example, 10000 bytes go out as
  // 4096, 4096 and 1808: the first frame carries the type, the rest Continuation, and only the
  // last has fin set.
  do {
    const std::string_view piece = data.substr(offset, ioBufferSize);
    offset += piece.size();
    std::string frame;
    appendClientFrame(frame, opcode, offset == data.size(), piece, newMaskingKey());
    opcode = Opcode::Continuation;
    // Each frame is written under its own writeTimeout, not one limit for the whole message.
    if (Status status = co_await writeAll(frame, options_.writeTimeout, "write"); !status) {
      co_return status;
    }
  } while (offset < data.size());
  co_return success();
}

awaitable<Status> Connection::writeAll(std::string_view bytes, std::chrono::milliseconds limit,
                                       std::string_view what) {
  // An expired write limit closes the socket, which also ends any read in progress, so a write
  // timeout ends the whole connection.
  writeDeadline_.start(limit, [this] { abortIo(); });
  auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), useTuple);
  const bool timedOut = writeDeadline_.expired();
  writeDeadline_.stop();
  if (timedOut) co_return Error("websocket: " + std::string(what) + " timed out after " + durationText(limit));
  if (ec) co_return Error("websocket: " + std::string(what) + ": " + ec.message());
  co_return success();
}

awaitable<Result<Message>> Connection::readMessage() {
  // After a read error, every later call returns that same error without touching the socket.
  if (readError_) co_return *readError_;
  if (closed_) co_return endReading(Error("websocket: use of closed connection"));
  // The limit spans the whole message: pings and partial frames that arrive in the meantime do not
  // restart it.
  readDeadline_.start(options_.messageTimeout, [this] { abortIo(); });
  for (;;) {
    // reader_ may already hold whole frames from an earlier read or from the upgrade, so its
    // events are drained before reading more.
    while (auto event = reader_.next()) {
      if (event->kind == FrameEvent::Kind::Message) {
        readDeadline_.stop();
        co_return Message{event->messageType, std::move(event->payload)};
      }
      // A failed pong, and any close, protocol fault or oversized message, ends reading for good
      // through endReading.
      if (Status answered = co_await answer(*event); !answered) {
        co_return endReading(answered.error());
      }
    }
    auto received = co_await readSome();
    if (!received) co_return endReading(received.error());
    reader_.feed(asBytes(std::string_view(readBuffer_.data(), *received)));
  }
}

awaitable<Result<std::size_t>> Connection::readSome() {
  auto [ec, size] = co_await stream_.async_read_some(asio::buffer(readBuffer_), useTuple);
  if (isEndOfStream(ec)) co_return unexpectedEof();
  if (ec) co_return Error("websocket: read: " + ec.message());
  co_return size;
}

awaitable<Status> Connection::answer(FrameEvent& event) {
  switch (event.kind) {
    case FrameEvent::Kind::Ping: {
      std::string pong;
      // The pong echoes the ping's payload.
      appendClientFrame(pong, Opcode::Pong, true, event.payload, newMaskingKey());
      co_return co_await writeAll(pong, options_.controlWriteTimeout, "write pong");
    }
    case FrameEvent::Kind::Pong:
      co_return success();
    case FrameEvent::Kind::Close:
      // The peer's close code is sent back, then reading ends with an error carrying the peer's
      // code and reason.
      co_await sendClose(event.closeCode, {});
      co_return Error(closeErrorText(event.closeCode, event.payload));
    case FrameEvent::Kind::ProtocolFault:
      co_await sendClose(closeProtocolError, event.faults);
      co_return Error("websocket: " + event.faults);
    case FrameEvent::Kind::MessageTooBig:
      co_await sendClose(closeMessageTooBig, {});
      co_return Error("websocket: message too big");
    case FrameEvent::Kind::Message:
      break;
  }
  co_return success();
}

// A Close reply is a courtesy: the connection ends whether it goes out or not.
awaitable<void> Connection::sendClose(int code, std::string_view reason) {
  std::string frame;
  appendClientFrame(frame, Opcode::Close, true, closePayload(code, reason), newMaskingKey());
  (void)co_await writeAll(frame, options_.controlWriteTimeout, "write close");
}

Error Connection::endReading(Error error) {
  // Whatever failed after the message limit passed failed because of it.
  if (readDeadline_.expired()) {
    error = Error("websocket: no message for " + durationText(options_.messageTimeout));
  }
  readDeadline_.stop();
  // Remembered so that later readMessage calls return it at once.
  readError_ = error;
  return error;
}

awaitable<void> Connection::close() {
  // A second call does nothing.
  if (closed_) co_return;
  closed_ = true;
  readDeadline_.stop();
  // Send our close_notify without waiting for the peer's: marking the peer's
  // as received makes the shutdown finish once ours is written.
  SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
  // The TLS shutdown is bounded by closeTimeout; when that passes, abortIo closes the socket and
  // the shutdown completes with an error, which is ignored.
  writeDeadline_.start(options_.closeTimeout, [this] { abortIo(); });
  (void)co_await stream_.async_shutdown(useTuple);
  writeDeadline_.stop();
  boost::system::error_code ignored;
  // TCP shutdown and close follow whatever the TLS shutdown's result was.
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

}  // namespace veltra::websocket
