// A player's side of RTSP over one TCP connection (RTP and RTCP interleaved
// on it), on Asio coroutines: requests out; answers and interleaved frames
// in, one message at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace veltra::soak {

struct RtspAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case), or "".
  std::string header(std::string_view name) const;
};

struct InterleavedFrame {
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> payload;
};

using RtspIncoming = std::variant<RtspAnswer, InterleavedFrame>;

using Headers = std::vector<std::pair<std::string, std::string>>;

class RtspClient {
 public:
  explicit RtspClient(boost::asio::any_io_executor executor);

  // `receiveBuffer` (bytes, 0: the system's) is set before connecting: a
  // small one makes a player that does not read hold the server up sooner.
  boost::asio::awaitable<Status> connect(std::uint16_t port, int receiveBuffer);
  // Sends "<method> <url> RTSP/1.0" with the next CSeq and `headers`.
  boost::asio::awaitable<Status> send(std::string method, std::string url, Headers headers);
  // The next answer or interleaved frame.
  boost::asio::awaitable<Result<RtspIncoming>> next();
  // Sends a request and reads up to its answer; frames before it are dropped.
  boost::asio::awaitable<Result<RtspAnswer>> request(std::string method, std::string url,
                                                     Headers headers);
  // Closes the connection; pending reads and writes end with an error.
  void close();

 private:
  std::optional<RtspIncoming> takeMessage();
  std::optional<RtspIncoming> takeFrame();
  std::optional<RtspIncoming> takeAnswer();

  boost::asio::ip::tcp::socket socket_;
  unsigned cseq_ = 0;
  std::vector<char> chunk_;
  std::string input_;      // received, not yet taken
  std::string malformed_;  // what was wrong with the input, once it was
};

}  // namespace veltra::soak
