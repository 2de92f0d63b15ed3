/*
 * Puts the Digest check in front of the failure throttle for all connections. Each request is
 * judged first without a lock; only verdicts that tried a password reach the throttle, under
 * throttleMu_, since connections on any thread share it. Refused counts as a failure, Accepted and
 * Stale are booked without one.
 */
#include "rtsp/gatekeeper.h"

namespace veltra::rtsp::detail {

Gatekeeper::Gatekeeper(const Credentials& credentials, std::chrono::seconds nonceLifetime,
                       FailureThrottle::Limits limits)
    : digest_(credentials, nonceLifetime, DigestAuth::randomKey()), throttle_(limits) {}

Gatekeeper::Decision Gatekeeper::check(const Request& request, const std::string& address, Clock::time_point now) {
  Decision decision;
  decision.verdict = digest_.check(request.method, request.url, request.values("Authorization"), now);
  if (decision.verdict == DigestVerdict::Missing) {
    decision.answerAt = now;
    return decision;
  }
  // Stale proves the password, so it is not counted as a failure.
  const bool failed = decision.verdict == DigestVerdict::Refused;
  std::lock_guard lock(throttleMu_);
  decision.answerAt = throttle_.answerTime(address, failed, now);
  return decision;
}

std::string Gatekeeper::challenge(DigestVerdict verdict, Clock::time_point now) const {
  return digest_.challenge(now, verdict == DigestVerdict::Stale);
}

}  // namespace veltra::rtsp::detail
