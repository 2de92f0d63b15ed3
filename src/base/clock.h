// A point in time read once from both clocks: the wall clock for NTP and log
// times, the monotonic clock for measuring intervals.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace veltra {

struct TimePoint {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point monotonic{};

  static TimePoint now() {
    return TimePoint{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
  bool isZero() const { return wall == decltype(wall){} && monotonic == decltype(monotonic){}; }
};

// Current Unix time in milliseconds.
inline long long unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The local wall-clock time now, rendered with strftime's `format`.
inline std::string localTimeText(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

}  // namespace veltra
