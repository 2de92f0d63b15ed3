#include "rtsp/failure_throttle.h"

#include <algorithm>

namespace veltra::rtsp {
namespace {

// Beyond this many recent failures the delay is at its cap anyway.
constexpr unsigned maxCountedFailures = 1000;

}  // namespace

std::optional<FailureThrottle::Clock::time_point> FailureThrottle::answerTime(const std::string& address, bool failed,
                                                                             Clock::time_point now) {
  auto found = entries_.find(address);
  if (found == entries_.end() && !failed) return now;
  Entry& entry = found != entries_.end() ? found->second : remember(address, now);
  forgive(entry, now);
  if (failed) entry.failures = std::min(entry.failures + 1, maxCountedFailures);

  Clock::time_point answer = std::max(now, entry.lastAnswer);
  if (failed) answer += std::min<Clock::duration>(limits_.maxDelay, limits_.delayPerFailure * entry.failures);
  if (answer - now > limits_.maxWait) return std::nullopt;
  entry.lastAnswer = answer;
  return answer;
}

void FailureThrottle::forgive(Entry& entry, Clock::time_point now) const {
  if (entry.failures == 0) {
    entry.forgivenAt = now;
    return;
  }
  const long long periods = std::max<long long>(0, (now - entry.forgivenAt) / limits_.forgiveEvery);
  if (periods >= entry.failures) {
    entry.failures = 0;
    entry.forgivenAt = now;
    return;
  }
  entry.failures -= static_cast<unsigned>(periods);
  entry.forgivenAt += periods * limits_.forgiveEvery;
}

// No failure left to slow down and no answer still to come.
bool FailureThrottle::forgotten(const Entry& entry, Clock::time_point now) const {
  const bool failuresForgiven =
      entry.failures == 0 || (now - entry.forgivenAt) / limits_.forgiveEvery >= entry.failures;
  return failuresForgiven && entry.lastAnswer <= now;
}

// A new entry; with the table full, forgotten entries make room, or else
// the one whose last answer lies furthest back.
FailureThrottle::Entry& FailureThrottle::remember(const std::string& address, Clock::time_point now) {
  if (entries_.size() >= limits_.maxAddresses) {
    std::erase_if(entries_, [&](const auto& item) { return forgotten(item.second, now); });
  }
  if (!entries_.empty() && entries_.size() >= limits_.maxAddresses) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.lastAnswer < b.second.lastAnswer;
    }));
  }
  Entry& entry = entries_[address];
  entry.forgivenAt = now;
  entry.lastAnswer = now;
  return entry;
}

}  // namespace veltra::rtsp
