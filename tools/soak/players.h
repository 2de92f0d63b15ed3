// The soak run's players. A staying player watches one camera for the whole
// run and checks every RTP packet; a churn player comes, does one of a few
// short things a real player does, and goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "soak/rtp_checks.h"
#include "soak/rtsp_client.h"

namespace veltra::soak {

using Clock = std::chrono::steady_clock;

// The RTSP address of a camera on the program's port.
std::string cameraUrl(std::uint16_t port, const std::string& deviceId);

class StayingPlayer {
 public:
  StayingPlayer(boost::asio::any_io_executor executor, std::uint16_t port, std::string deviceId);

  // Sets up and plays, then reads until stop(); a failure ends it early.
  boost::asio::awaitable<void> run();
  void stop();

  const std::string& deviceId() const { return deviceId_; }
  const SequenceTracker& tracker() const { return tracker_; }
  bool playing() const { return playing_ && failure_.empty(); }
  // Why it stopped before stop() was called; empty while all is well.
  const std::string& failure() const { return failure_; }
  // The longest time without an RTP packet since PLAY, the current one included.
  Clock::duration longestSilence() const;
  unsigned keepAlivesSent() const { return keepAlivesSent_; }
  unsigned keepAlivesAnswered() const { return keepAlivesAnswered_; }

 private:
  boost::asio::awaitable<Status> setUp();
  boost::asio::awaitable<void> sendKeepAlives();
  void receive(const InterleavedFrame& frame);
  void fail(const std::string& why);

  RtspClient client_;
  boost::asio::steady_timer keepAliveTimer_;
  std::uint16_t port_;
  std::string deviceId_;
  std::string session_;
  SequenceTracker tracker_;
  bool playing_ = false;
  bool stopped_ = false;
  std::string failure_;
  Clock::time_point lastPacketAt_;
  Clock::duration longestSilence_{};
  unsigned keepAlivesSent_ = 0;
  unsigned keepAlivesAnswered_ = 0;
};

enum class ChurnKind {
  PlayThenTeardown,    // watches a little, then TEARDOWN
  PlayThenDrop,        // watches a little, then closes the connection
  PlayWithoutReading,  // never reads after PLAY; closes after a while
  DescribeOnly,        // OPTIONS and DESCRIBE
};
inline constexpr int churnKindCount = 4;
const char* churnKindName(ChurnKind kind);

enum class ChurnOutcome {
  Answered,    // every request got 200 (and a watching player got video)
  Unanswered,  // a request got no answer, or not 200
  NoVideo,     // answered, but a watching player got no RTP packet
};

struct ChurnPlan {
  std::uint16_t port = 0;
  std::string deviceId;
  ChurnKind kind = ChurnKind::DescribeOnly;
  Clock::duration hold{};      // how long it watches, or sits without reading
  Clock::duration patience{};  // beyond `hold`, before it gives up on an answer
};

struct ChurnResult {
  ChurnOutcome outcome = ChurnOutcome::Answered;
  std::string detail;  // what went wrong
};

// One churn player. Kept alive by its own coroutines (make it with
// std::make_shared); its connection is closed when its time is up.
class ChurnPlayer : public std::enable_shared_from_this<ChurnPlayer> {
 public:
  ChurnPlayer(boost::asio::any_io_executor executor, ChurnPlan plan);

  boost::asio::awaitable<ChurnResult> run();

 private:
  boost::asio::awaitable<Status> act();
  boost::asio::awaitable<void> closeWhenTimeIsUp();
  boost::asio::awaitable<Status> play(int receiveBuffer);
  boost::asio::awaitable<Status> watchVideo();
  boost::asio::awaitable<Status> sitWithoutReading();
  boost::asio::awaitable<Status> expectOk(std::string method, std::string url, Headers headers);

  boost::asio::any_io_executor executor_;
  ChurnPlan plan_;
  RtspClient client_;
  boost::asio::steady_timer deadline_;
  std::string url_;
  std::string session_;
  bool waitingForVideo_ = false;
  bool timedOut_ = false;
};

}  // namespace veltra::soak
