// Slows down password guessing per client address. No sockets here:
// addresses and times in, answer times out.
//
// An address that recently gave wrong credentials gets the answers to its
// attempts one after the other, and each failure's answer waits a delay
// that grows with the failures of that address (one is forgiven every
// little while). Correct attempts from such an address wait their turn
// too: otherwise a guesser would send many guesses at once and just watch
// for the one answer that comes quickly. Other addresses are not touched,
// and nothing is ever locked: the right password from a waiting address
// still gets in, only later.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace veltra::rtsp {

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds delayPerFailure{500};  // per recent failure of the address
    std::chrono::milliseconds maxDelay{5000};
    std::chrono::milliseconds forgiveEvery{30000};  // one failure of an address forgotten
    // Answers booked further ahead than this are not given at all: the
    // attempt gets no answer (its connection is closed).
    std::chrono::milliseconds maxWait{20000};
    std::size_t maxAddresses = 4096;  // remembered at once
  };

  explicit FailureThrottle(Limits limits) : limits_(limits) {}

  // When the answer to an attempt with credentials from `address`, made at
  // `now`, may go out: at once for an address without recent failures.
  // Nothing when the address's answers are booked beyond maxWait.
  std::optional<Clock::time_point> answerTime(const std::string& address, bool failed, Clock::time_point now);

  std::size_t addressesRemembered() const { return entries_.size(); }

 private:
  struct Entry {
    unsigned failures = 0;          // recent ones
    Clock::time_point forgivenAt;   // when one was last forgiven (or the count began)
    Clock::time_point lastAnswer;   // the latest answer booked
  };
  void forgive(Entry& entry, Clock::time_point now) const;
  bool forgotten(const Entry& entry, Clock::time_point now) const;
  Entry& remember(const std::string& address, Clock::time_point now);

  Limits limits_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace veltra::rtsp
