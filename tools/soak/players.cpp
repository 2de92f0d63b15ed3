/*
 * Drives RTSP test players against the server on the loopback address: each player DESCRIBEs a
 * camera, SETUPs its one track with RTP interleaved on the TCP connection, and PLAYs. A
 * StayingPlayer then loops on its client's next(), sending RTP and RTCP frames to a
 * SequenceTracker and counting 200 answers, while a detached coroutine sends a GET_PARAMETER
 * keep-alive every 20 s whose answers that same loop reads. A ChurnPlayer runs one ChurnKind under
 * a deadline of hold plus patience, and a second coroutine closes its connection when the deadline
 * fires. The flags stopped_, failure_, timedOut_ and waitingForVideo_ are how these coroutines
 * tell each other why a read or send failed.
 */
#include "soak/players.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

namespace veltra::soak {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
// With as_tuple, a failed or cancelled wait hands back its error code instead of throwing, so
// cancelling a timer cannot end a coroutine with an exception.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The server closes a connection that has been silent for 60 s.
constexpr auto keepAliveEvery = 20s;
// Small enough that the server's queue for a player that stops reading fills.
constexpr int stalledPlayerReceiveBuffer = 4096;

// Channel 0 carries RTP and channel 1 carries RTCP, which is the split receive() relies on.
constexpr std::string_view interleavedTransport = "RTP/AVP/TCP;unicast;interleaved=0-1";

// "ssrc=1A2B3C4D" in a Transport header.
std::optional<std::uint32_t> announcedSsrc(const std::string& transport) {
  // Takes the first "ssrc=" in the header.
  const std::size_t at = transport.find("ssrc=");
  if (at == std::string::npos) return std::nullopt;
  // strtoul reads hex digits and stops at the first other character, so
  // "…;ssrc=1A2B3C4D;mode=play" gives 0x1A2B3C4D. If no hex digit follows, the result is 0, not
  // nullopt.
  return static_cast<std::uint32_t>(std::strtoul(transport.c_str() + at + 5, nullptr, 16));
}

// Made outside the coroutines: g++ 12 cannot take a braced list of string
// literals into a co_await expression.
Headers oneHeader(std::string name, std::string value) {
  return {{std::move(name), std::move(value)}};
}

// "<id>;timeout=55" → "<id>".
std::string sessionId(const std::string& header) { return header.substr(0, header.find(';')); }

// A transport error passes through unchanged, and a non-200 answer becomes an error such as "SETUP
// answered 454". method is copied into request() rather than moved because the error text still
// needs it.
awaitable<Result<RtspAnswer>> expect200(RtspClient& client, std::string method, std::string url,
                                        Headers headers) {
  Result<RtspAnswer> answer = co_await client.request(method, std::move(url), std::move(headers));
  if (answer && answer->status != 200)
    co_return Error(method + " answered " + std::to_string(answer->status));
  co_return answer;
}

struct PlayingSession {
  std::string id;
  // This is the Session value with ";timeout=…" stripped, so it can be sent back as is.
  std::optional<std::uint32_t> ssrc;  // as SETUP announced it
};

// DESCRIBE; the URL to set up the camera's one medium with.
awaitable<Result<std::string>> describe(RtspClient& client, std::string url) {
  Result<RtspAnswer> described =
      co_await expect200(client, "DESCRIBE", url, oneHeader("Accept", "application/sdp"));
  if (!described) co_return described.error();
  std::string base = described->header("Content-Base");
  if (base.empty()) base = url + "/";
  co_return base + "trackID=0";
}

// DESCRIBE, SETUP with RTP interleaved on the connection, PLAY.
awaitable<Result<PlayingSession>> startPlaying(RtspClient& client, std::string url) {
  Result<std::string> track = co_await describe(client, url);
  if (!track) co_return track.error();
  Result<RtspAnswer> setUp = co_await expect200(
      client, "SETUP", *track, oneHeader("Transport", std::string(interleavedTransport)));
  if (!setUp) co_return setUp.error();
  PlayingSession session{sessionId(setUp->header("Session")),
                         announcedSsrc(setUp->header("Transport"))};
  Result<RtspAnswer> played =
      co_await expect200(client, "PLAY", url, oneHeader("Session", session.id));
  if (!played) co_return played.error();
  co_return session;
}

}  // namespace

std::string cameraUrl(std::uint16_t port, const std::string& deviceId) {
  return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + deviceId;
}

const char* churnKindName(ChurnKind kind) {
  switch (kind) {
    case ChurnKind::PlayThenTeardown:
      return "play+teardown";
    case ChurnKind::PlayThenDrop:
      return "play+drop";
    case ChurnKind::PlayWithoutReading:
      return "play+no-read";
    case ChurnKind::DescribeOnly:
      return "describe";
  }
  // Reached only when kind holds a value outside the four enumerators.
  return "?";
}

StayingPlayer::StayingPlayer(asio::any_io_executor executor, std::uint16_t port,
                             std::string deviceId)
    : client_(executor), keepAliveTimer_(executor), port_(port), deviceId_(std::move(deviceId)) {}

awaitable<void> StayingPlayer::run() {
  // If setup fails, run() returns before playing_ is set, so playing() stays false and
  // longestSilence() stays zero.
  if (Status ready = co_await setUp(); !ready) {
    fail("set-up: " + ready.error().message());
    co_return;
  }
  playing_ = true;
  // The silence clock starts at PLAY, so the wait for the first packet counts as silence.
  lastPacketAt_ = Clock::now();
  // The spawned coroutine uses this, so the player must stay alive until that coroutine ends.
  asio::co_spawn(keepAliveTimer_.get_executor(), sendKeepAlives(), asio::detached);
  while (!stopped_ && failure_.empty()) {
    Result<RtspIncoming> incoming = co_await client_.next();
    if (!incoming) {
      // After stop(), the read fails because stop() closed the client; that error is expected and
      // is not recorded.
      if (!stopped_) fail(incoming.error().message());
    } else if (const auto* frame = std::get_if<InterleavedFrame>(&*incoming)) {
      receive(*frame);
    } else if (const int status = std::get<RtspAnswer>(*incoming).status; status == 200) {
      ++keepAlivesAnswered_;
    } else {
      fail("GET_PARAMETER answered " + std::to_string(status));
    }
  }
  // Wakes the keep-alive coroutine, so it sees the flags and exits.
  keepAliveTimer_.cancel();
}

void StayingPlayer::stop() {
  // Set before closing, so the read and send errors the close causes are not taken as failures.
  stopped_ = true;
  keepAliveTimer_.cancel();
  client_.close();
}

Clock::duration StayingPlayer::longestSilence() const {
  if (!playing_) return longestSilence_;
  // While playing, the gap still open counts: with a stored 1 s and the last packet 3 s ago, this
  // gives 3 s.
  return std::max(longestSilence_, Clock::now() - lastPacketAt_);
}

awaitable<Status> StayingPlayer::setUp() {
  if (Status connected = co_await client_.connect(port_, 0); !connected) co_return connected;
  Result<PlayingSession> session = co_await startPlaying(client_, cameraUrl(port_, deviceId_));
  if (!session) co_return session.error();
  session_ = session->id;
  // Seeded with the SSRC that SETUP announced, or with none.
  tracker_ = SequenceTracker(session->ssrc);
  co_return success();
}

awaitable<void> StayingPlayer::sendKeepAlives() {
  while (!stopped_ && failure_.empty()) {
    keepAliveTimer_.expires_after(keepAliveEvery);
    (void)co_await keepAliveTimer_.async_wait(useTuple);
    // The flags are checked after the wait because a cancel from stop() or run() also ends it.
    if (stopped_ || !failure_.empty()) break;
    ++keepAlivesSent_;
    // Only sends; the answer is read and counted by run()'s loop.
    Status sent = co_await client_.send("GET_PARAMETER", cameraUrl(port_, deviceId_),
                                        oneHeader("Session", session_));
    if (!sent) {
      if (!stopped_) fail(sent.error().message());
      break;
    }
  }
}

void StayingPlayer::receive(const InterleavedFrame& frame) {
  // RTCP goes to the tracker but leaves the silence measure untouched.
  if (frame.channel == 1) {
    tracker_.onRtcp(frame.payload);
    return;
  }
  if (frame.channel != 0) return;
  const Clock::time_point now = Clock::now();
  // Packets at t = 0 s and t = 2.5 s raise longestSilence_ to at least 2.5 s.
  longestSilence_ = std::max(longestSilence_, now - lastPacketAt_);
  lastPacketAt_ = now;
  tracker_.onRtp(frame.payload);
}

void StayingPlayer::fail(const std::string& why) {
  // Keeps only the first reason; closing makes the pending next() in run() fail, which ends its
  // loop.
  if (failure_.empty()) failure_ = why;
  client_.close();
}

ChurnPlayer::ChurnPlayer(asio::any_io_executor executor, ChurnPlan plan)
    : executor_(executor),
      plan_(std::move(plan)),
      client_(executor),
      deadline_(executor),
      url_(cameraUrl(plan_.port, plan_.deviceId)) {}

awaitable<ChurnResult> ChurnPlayer::run() {
  deadline_.expires_after(plan_.hold + plan_.patience);
  asio::co_spawn(
      executor_, [self = shared_from_this()] { return self->closeWhenTimeIsUp(); }, asio::detached);
  Status done = co_await act();
  deadline_.cancel();
  client_.close();
  if (done) co_return ChurnResult{ChurnOutcome::Answered, {}};
  std::string detail = timedOut_ ? "timed out: " + done.error().message() : done.error().message();
  // With hold 5 s, patience 2 s and no RTP, the close at 7 s fails next() while waitingForVideo_
  // is still true. That gives NoVideo with "timed out: no video: …".
  co_return ChurnResult{waitingForVideo_ ? ChurnOutcome::NoVideo : ChurnOutcome::Unanswered,
                        std::move(detail)};
}

awaitable<Status> ChurnPlayer::act() {
  switch (plan_.kind) {
    case ChurnKind::DescribeOnly:
      if (Status connected = co_await client_.connect(plan_.port, 0); !connected)
        co_return connected;
      if (Status options = co_await expectOk("OPTIONS", url_, Headers{}); !options)
        co_return options;
      if (Result<std::string> track = co_await describe(client_, url_); !track)
        co_return track.error();
      co_return success();
    case ChurnKind::PlayThenTeardown:
      if (Status played = co_await play(0); !played) co_return played;
      if (Status watched = co_await watchVideo(); !watched) co_return watched;
      co_return co_await expectOk("TEARDOWN", url_, oneHeader("Session", session_));
    case ChurnKind::PlayThenDrop:
      if (Status played = co_await play(0); !played) co_return played;
      co_return co_await watchVideo();
    case ChurnKind::PlayWithoutReading:
      // After PLAY it never calls next(), so the small socket buffer fills up.
      if (Status played = co_await play(stalledPlayerReceiveBuffer); !played) co_return played;
      co_return co_await sitWithoutReading();
  }
  co_return Error("unknown kind");
}

awaitable<void> ChurnPlayer::closeWhenTimeIsUp() {
  auto [ec] = co_await deadline_.async_wait(useTuple);
  if (ec) co_return;  // cancelled: the player finished in time
  timedOut_ = true;
  client_.close();
}

awaitable<Status> ChurnPlayer::play(int receiveBuffer) {
  if (Status connected = co_await client_.connect(plan_.port, receiveBuffer); !connected)
    co_return connected;
  Result<PlayingSession> session = co_await startPlaying(client_, url_);
  if (!session) co_return session.error();
  session_ = session->id;
  co_return success();
}

// Reads until it has seen video and `hold` has passed.
awaitable<Status> ChurnPlayer::watchVideo() {
  // Hold is measured from the end of PLAY, not from the start of run().
  const Clock::time_point until = Clock::now() + plan_.hold;
  waitingForVideo_ = true;
  for (;;) {
    Result<RtspIncoming> incoming = co_await client_.next();
    if (!incoming) co_return incoming.error().wrapped(waitingForVideo_ ? "no video: " : "");
    if (const auto* frame = std::get_if<InterleavedFrame>(&*incoming);
        frame && frame->channel == 0) {
      waitingForVideo_ = false;
    }
    // Checked only when something arrives. After hold, a silent connection waits until the
    // deadline closes it.
    if (!waitingForVideo_ && Clock::now() >= until) co_return success();
  }
}

awaitable<Status> ChurnPlayer::sitWithoutReading() {
  // A timer of its own that the deadline does not cancel, so this returns success after hold
  // whatever happens to the connection.
  asio::steady_timer wait(executor_, plan_.hold);
  (void)co_await wait.async_wait(useTuple);
  co_return success();
}

// Keeps only whether the answer was a 200, and drops its headers and body.
awaitable<Status> ChurnPlayer::expectOk(std::string method, std::string url, Headers headers) {
  Result<RtspAnswer> answer =
      co_await expect200(client_, std::move(method), std::move(url), std::move(headers));
  if (!answer) co_return answer.error();
  co_return success();
}

}  // namespace veltra::soak
