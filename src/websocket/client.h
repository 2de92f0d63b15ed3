// A WebSocket client over TLS (RFC 6455) on Asio coroutines.
//
//   auto tls = net::makeClientTlsContext();
//   auto dialed = co_await websocket::Connection::dial("live.example.net", "/h5player/live",
//                                                      userAgent, **tls);
//   if (!dialed) ... dialed.error() ...
//   auto& connection = **dialed;
//   co_await connection.writeText("hello");
//   auto message = co_await connection.readMessage();
//   co_await connection.close();
//
// Behaviour on the wire:
// - TCP straight to the host (port 443 unless the host text names one), TLS
//   with the host name as server name indication (none for an address
//   literal), the peer's chain and host name verified against the trust store
//   of the given context. A failed verification fails the dial with the TLS
//   layer's message.
// - The upgrade request carries exactly Host (the host text as given, port
//   included), User-Agent, Upgrade, Connection, Sec-WebSocket-Key (fresh per
//   connection) and Sec-WebSocket-Version. An answer that is not a proper 101
//   fails with "websocket: bad handshake".
// - Reads go through a 4096-byte buffer; outgoing messages are cut into masked
//   frames of at most 4096 payload bytes, each with a fresh masking key.
// - Incoming fragments are joined; text is not checked for UTF-8. A Ping is
//   answered at once with a Pong of the same payload; a Pong is ignored. A
//   Close is answered with a Close of the same code and no reason (an empty
//   one when the peer sent no code) and ends reading with "websocket: close
//   <code> (<name>): <reason>". A protocol fault is answered with Close 1002
//   carrying the fault list and ends reading with "websocket: <faults>"
//   (frame.h says which faults there are and how they are listed). An end of
//   the stream without a Close ends reading with "websocket: close 1006
//   (abnormal closure): unexpected EOF".
// - The client never sends a Close of its own accord; close() only shuts the
//   TLS connection (close_notify) and the socket.
//
// Limits (ClientOptions, settable for tests):
// - connecting (resolve, TCP, TLS and upgrade together) takes at most 10 s;
// - readMessage() gives up when no complete message arrived for 30 s
//   ("websocket: no message for 30s"); Pings do not count as messages;
// - one incoming message may hold at most 16 MiB; a larger one ends reading
//   with "websocket: message too big" after a Close 1009;
// - the answer to the upgrade request may hold at most 8 KiB of head;
// - Pong and Close replies must be written within 1 s, an outgoing message
//   within 10 s; a write that takes longer ends the connection.
//
// Threading: a connection lives on the executor of the coroutine that dialled
// it, which must not run its handlers on two threads at once (a strand, or an
// io_context run by one thread). Use it from one coroutine at a time: reads
// and writes are not meant to overlap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "websocket/frame.h"
#include "websocket/handshake.h"

namespace veltra::websocket {

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds messageTimeout{30'000};
  std::chrono::milliseconds controlWriteTimeout{1'000};
  std::chrono::milliseconds writeTimeout{10'000};
  std::chrono::milliseconds closeTimeout{1'000};
  std::size_t maxMessageSize = 16 * 1024 * 1024;
  std::size_t maxAnswerHeadSize = 8 * 1024;
};

inline constexpr std::size_t ioBufferSize = 4096;

struct Message {
  Opcode type = Opcode::Binary;  // Text or Binary
  std::string data;
};

// Runs an action when a time limit passes unless it was stopped first. The
// action runs on the timer's executor, never after the Deadline is gone.
//
// Starting and stopping touch no timer: the timer is armed once and, when
// it fires before the current limit, armed again for the rest. A deadline
// restarted for every message therefore costs no timer work per message.
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& executor);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void start(std::chrono::milliseconds limit, std::function<void()> onExpiry);
  void stop();
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool gone = false;     // the Deadline was destroyed
    bool active = false;   // started and neither stopped nor expired
    bool expired = false;
    bool waiting = false;  // the timer has a wait outstanding
    std::uint64_t waitGeneration = 0;
    std::chrono::steady_clock::time_point due;
    std::function<void()> onExpiry;
  };
  void wait();
  void onTimer(const boost::system::error_code& ec);

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

class Connection {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // Connects to "wss://" + hostText + path. The context supplies the trust
  // store; it must outlive the connection.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> dial(
      std::string_view hostText, std::string_view path, std::string_view userAgent,
      boost::asio::ssl::context& tls, ClientOptions options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::awaitable<Status> writeText(std::string_view text);
  boost::asio::awaitable<Status> writeBinary(std::string_view data);

  // The next complete text or binary message, answering control frames on
  // the way. After an error every later call returns the same error.
  boost::asio::awaitable<Result<Message>> readMessage();

  // Shuts the TLS connection and closes the socket. Idempotent.
  boost::asio::awaitable<void> close();

 private:
  Connection(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& tls,
             ClientOptions options);

  boost::asio::awaitable<Status> connect(const HostAddress& address);
  boost::asio::awaitable<Status> upgrade(const HostAddress& address, std::string_view path,
                                         std::string_view userAgent);
  boost::asio::awaitable<Status> writeMessage(Opcode type, std::string_view data);
  boost::asio::awaitable<Status> writeAll(std::string_view bytes, std::chrono::milliseconds limit,
                                          std::string_view what);
  boost::asio::awaitable<Result<std::size_t>> readSome();
  // Handles a control or fault event; returns an error when reading must end.
  boost::asio::awaitable<Status> answer(FrameEvent& event);
  boost::asio::awaitable<void> sendClose(int code, std::string_view reason);
  Error endReading(Error error);
  void abortIo();

  ClientOptions options_;
  boost::asio::ip::tcp::resolver resolver_;
  TlsStream stream_;
  Deadline readDeadline_;   // connecting, then waiting for a message
  Deadline writeDeadline_;  // one write
  FrameReader reader_;
  std::array<char, ioBufferSize> readBuffer_{};
  std::optional<Error> readError_;
  bool closed_ = false;
};

}  // namespace veltra::websocket
