// The part of a player's connection that makes it authenticate. Every
// request is checked; an answer that the failure throttle holds back keeps
// its place, and the requests behind it wait with it, so answers still go
// out in the order of the requests.
#include <boost/asio/ip/address.hpp>

#include "rtsp/connection.h"

namespace veltra::rtsp::detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Requests a player may send while one of its answers is held back. A
// player that sends more does not wait for its answers: it is cut off.
constexpr std::size_t maxWaitingRequests = 16;

}  // namespace

void Connection::waitForAnswer(const Request& request) {
  if (closedOnStrand_) return;
  if (waiting_.size() >= maxWaitingRequests) return doClose();
  waiting_.push_back(WaitingRequest{request, std::nullopt, {}});
  if (waiting_.size() == 1) answerInTurn();
}

void Connection::answerInTurn() {
  while (!waiting_.empty() && !closedOnStrand_) {
    WaitingRequest& head = waiting_.front();
    const Clock::time_point now = Clock::now();
    if (!head.verdict) {
      const Gatekeeper::Decision decision = core_.gatekeeper->check(head.request, peerAddress(), now);
      // This address's answers are booked too far ahead: no answer at all.
      if (!decision.answerAt) return doClose();
      head.verdict = decision.verdict;
      head.answerAt = *decision.answerAt;
    }
    if (head.answerAt > now) return waitForTurn(head.answerAt);
    const WaitingRequest answered = std::move(head);
    waiting_.pop_front();
    answerRequest(answered.request, *answered.verdict);
  }
}

void Connection::waitForTurn(Clock::time_point at) {
  if (!turnTimer_) turnTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  turnTimer_->expires_at(at);
  turnTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->answerInTurn();
  });
}

// The player's address as the throttle knows it: an IPv4 player on the
// dual-stack listener is its IPv4 address.
const std::string& Connection::peerAddress() {
  if (!peerAddress_.empty()) return peerAddress_;
  boost::system::error_code ec;
  const auto endpoint = socket_.remote_endpoint(ec);
  if (ec) return peerAddress_;
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  peerAddress_ = address.to_string();
  return peerAddress_;
}

}  // namespace veltra::rtsp::detail
