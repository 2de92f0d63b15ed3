// What the soak run judges: that a staying player's RTP runs on without a
// gap under one SSRC, and that the program's resources stay flat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace veltra::soak {

// Follows the RTP packets of one player's stream: every packet must carry
// the sequence number after the previous one (modulo 2^16) and the SSRC
// that SETUP announced.
class SequenceTracker {
 public:
  explicit SequenceTracker(std::optional<std::uint32_t> announcedSsrc = std::nullopt);

  // One RTP packet as it came off the interleaved channel.
  void onRtp(std::span<const std::uint8_t> packet);
  // One RTCP compound packet: its sender reports name the stream's SSRC too.
  void onRtcp(std::span<const std::uint8_t> packet);

  std::size_t packets() const { return packets_; }
  std::size_t discontinuities() const { return discontinuities_; }
  std::size_t missing() const { return missing_; }  // packets skipped over by forward jumps
  std::size_t malformed() const { return malformed_; }
  const std::set<std::uint32_t>& ssrcs() const { return ssrcs_; }
  bool clean() const { return discontinuities_ == 0 && malformed_ == 0 && ssrcs_.size() <= 1; }

 private:
  void noteSsrc(std::uint32_t ssrc) { ssrcs_.insert(ssrc); }

  std::size_t packets_ = 0;
  std::size_t discontinuities_ = 0;
  std::size_t missing_ = 0;
  std::size_t malformed_ = 0;
  std::optional<std::uint16_t> lastSequence_;
  std::set<std::uint32_t> ssrcs_;
};

// One reading of the program's resources.
struct Sample {
  double seconds = 0;  // since the soak began
  long rssKb = 0;
  long descriptors = 0;
  long threads = 0;
};

struct Judgement {
  bool judged = false;  // false when too few samples follow the warm-up
  bool ok = true;
  std::vector<std::string> lines;  // one per resource, for the summary
};

// Compares the samples just after the warm-up with the last ones, each a
// window of a quarter of the samples after the warm-up (at least two):
// - RSS: the means of the windows; the last may exceed the first by at most
//   `rssTolerance` (a fraction). Means, because single samples catch
//   passing buffers (the queue of a player that does not read) that are not
//   growth; a leak moves the mean of every later window.
// - descriptors and threads: the smallest count of each window. Players and
//   cloud connections come and go, so a sample may hold a few more; the
//   floor rises only when something is kept. The last floor may exceed the
//   first by `descriptorSlack` (descriptors) and not at all (threads).
Judgement judgeResources(const std::vector<Sample>& samples, double warmupSeconds,
                         double rssTolerance, long descriptorSlack);

}  // namespace veltra::soak
