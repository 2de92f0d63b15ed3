// The timed part of a soak run: two staying players per camera for the
// whole time, a churn player every second, and a sample of the program's
// resources every 10 s, each printed as a line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "soak/players.h"
#include "soak/rtp_checks.h"

namespace veltra::soak {

struct SoakSettings {
  std::chrono::seconds duration{300};
  std::chrono::seconds sampleEvery{10};
  std::chrono::milliseconds churnEvery{1000};
  std::uint16_t rtspPort = 0;
  std::vector<std::string> deviceIds;
  unsigned stayingPerCamera = 2;
  std::uint64_t seed = 1;
  pid_t programPid = 0;
  // Checked at every sample; a text when the run cannot go on (say, the
  // program has ended).
  std::function<std::string()> trouble;
  // Extra text for each sample line (the cloud's rotations so far).
  std::function<std::string()> sampleNote;
};

struct ChurnCounts {
  unsigned started = 0;
  unsigned answered = 0;
  unsigned unanswered = 0;
  unsigned noVideo = 0;
  unsigned finished() const { return answered + unanswered + noVideo; }
};

struct StayingResult {
  std::string deviceId;
  std::vector<std::uint32_t> ssrcs;
  std::size_t packets = 0;
  std::size_t discontinuities = 0;
  std::size_t missing = 0;
  std::size_t malformed = 0;
  std::string failure;
  double longestSilenceSeconds = 0;
  unsigned keepAlivesSent = 0;
  unsigned keepAlivesAnswered = 0;
};

struct SoakReport {
  double seconds = 0;  // how long it ran
  std::vector<Sample> samples;
  std::vector<StayingResult> staying;
  std::array<ChurnCounts, churnKindCount> churn{};
  std::vector<std::string> churnFailures;  // the first few, for the summary
  std::string aborted;                     // why the run ended early
};

// Runs on the calling thread until the time is up (or trouble).
SoakReport runSoak(const SoakSettings& settings);

}  // namespace veltra::soak
