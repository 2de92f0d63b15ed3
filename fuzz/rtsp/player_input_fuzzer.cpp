// Feeds arbitrary bytes as everything a connection receives, in chunks whose
// sizes the input chooses, down the connection's input path without sockets:
// the opening head picks plain RTSP, a WebSocket or a tunnel POST; the
// transport decodes what follows; the request parser reads the RTSP bytes.
// Checks that the buffers stay within their bounds and that chunking changes
// nothing, up to the point where bad input ends the connection (which may
// show a piece earlier or later).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rtsp/http_tunnel.h"
#include "rtsp/transport.h"

namespace {

using namespace veltra::rtsp;
using veltra::rtsp::detail::Decoded;

constexpr ParserLimits limits{512, 256};

void require(bool condition) {
  if (!condition) std::abort();
}

// What the connection made of its input: the messages it read and how it
// ended, and the transport's own answers (whose place among the RTSP answers
// depends on how the input arrived).
struct Trace {
  std::string events;
  std::string replies;
  bool ended = false;     // the connection would close here
  bool endedBad = false;  // ... because of input it could not read

  void end(std::string_view why, bool bad) {
    events += why;
    ended = true;
    endedBad = bad;
  }
};

class InputPath {
 public:
  explicit InputPath(boost::asio::io_context& io) : socket_(io), parser_(limits) {}

  void feed(std::string_view bytes, Trace& trace) {
    if (!transport_) {
      parser_.append(bytes);
      open(trace);
    } else {
      deliver(transport_->decode(bytes), trace);
    }
    if (!trace.ended) readMessages(trace);
    const std::size_t largestMessage = std::max(limits.maxHeaderBytes + limits.maxBodyBytes, maxInterleavedFrameSize);
    require(parser_.buffered() <= largestMessage + maxRtspWebSocketMessage + bytes.size());
  }

 private:
  void open(Trace& trace) {
    const auto head = parser_.openingHead();
    if (!head) return;
    if (std::holds_alternative<OpeningFailure>(*head)) return trace.end("|bad head", true);
    if (std::holds_alternative<InterleavedStart>(*head)) {
      transport_ = std::make_unique<detail::PlainTransport>(socket_);
      return;
    }
    const Opening opening = classifyOpening(std::get<Request>(*head));
    if (std::holds_alternative<PlainRtsp>(opening)) {
      transport_ = std::make_unique<detail::PlainTransport>(socket_);
      return;
    }
    std::string carried = parser_.takeBytesAfterHead();
    if (std::holds_alternative<WebSocketOpen>(opening)) {
      trace.events += "ws";
      transport_ = std::make_unique<detail::WebSocketTransport>(socket_, "");
    } else if (std::holds_alternative<TunnelPost>(opening)) {
      trace.events += "post";
      transport_ = std::make_unique<detail::HttpTunnelTransport>(socket_);
    } else {
      return trace.end("|refused or get", false);
    }
    deliver(transport_->decode(carried), trace);
  }

  void deliver(const Decoded& decoded, Trace& trace) {
    if (decoded.then == Decoded::Then::Fail) return trace.end("|undecodable", true);
    parser_.append(decoded.rtsp);
    readMessages(trace);
    trace.replies += decoded.reply;
    if (decoded.then == Decoded::Then::Finish && !trace.ended) trace.end("|finish", false);
  }

  void readMessages(Trace& trace) {
    while (!trace.ended) {
      const auto message = parser_.next();
      if (!message) return;
      if (const auto* request = std::get_if<Request>(&*message)) {
        trace.events += "|" + request->method;
      } else if (std::holds_alternative<InterleavedFrame>(*message)) {
        trace.events += "|$";
      } else {
        trace.end("|malformed", true);
      }
    }
  }

  boost::asio::ip::tcp::socket socket_;
  RequestParser parser_;
  std::unique_ptr<detail::Transport> transport_;
};

// The events before the one that ended the connection for bad input.
std::string_view beforeBadEnd(const Trace& trace) {
  const std::string_view events = trace.events;
  return trace.endedBad ? events.substr(0, events.rfind('|')) : events;
}

Trace run(std::string_view input, std::size_t chunk) {
  boost::asio::io_context io;
  InputPath path(io);
  Trace trace;
  for (std::size_t at = 0; at < input.size() && !trace.ended; at += chunk) path.feed(input.substr(at, chunk), trace);
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Trace whole = run(input, input.size() + 1);
  const Trace pieces = run(input, chunk);
  if (!whole.endedBad && !pieces.endedBad) {
    require(whole.events == pieces.events && whole.replies == pieces.replies);
  } else {
    // Bad input may show a piece earlier or later; up to there both read
    // the same.
    const std::string_view a = beforeBadEnd(whole);
    const std::string_view b = beforeBadEnd(pieces);
    require(a.starts_with(b) || b.starts_with(a));
  }
  return 0;
}
