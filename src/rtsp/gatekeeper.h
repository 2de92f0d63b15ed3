// Players' authentication for the whole server: the Digest check of each
// request and the throttle of failed attempts, shared by every connection
// (callable from any thread).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "rtsp/digest_auth.h"
#include "rtsp/failure_throttle.h"
#include "rtsp/request_parser.h"

namespace veltra::rtsp::detail {

class Gatekeeper {
 public:
  using Clock = std::chrono::steady_clock;

  Gatekeeper(const Credentials& credentials, std::chrono::seconds nonceLifetime, FailureThrottle::Limits limits);

  struct Decision {
    DigestVerdict verdict = DigestVerdict::Missing;
    // When the answer may go out; nothing: it must not (the connection closes).
    std::optional<Clock::time_point> answerAt;
  };

  // Checks the credentials of `request` from a player at `address`.
  // Requests without Digest credentials are answered at once: they try no
  // password.
  Decision check(const Request& request, const std::string& address, Clock::time_point now);

  // The WWW-Authenticate value of a 401 answer to a request with `verdict`.
  std::string challenge(DigestVerdict verdict, Clock::time_point now) const;

 private:
  const DigestAuth digest_;
  std::mutex throttleMu_;
  FailureThrottle throttle_;
};

}  // namespace veltra::rtsp::detail
