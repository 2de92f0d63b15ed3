/*
 * Checks that a stream of RTP packets is continuous and stays under one SSRC, and judges whether
 * sampled resource use grows after a warm-up. SequenceTracker takes packets one at a time and
 * keeps running counts that its owner can read at any point. judgeResources takes the whole list
 * of samples in the order they were taken and returns a verdict with one printable line per
 * resource.
 */
#include "soak/rtp_checks.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace veltra::soak {
namespace {

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Network byte order: the byte at `at` is the high one, so 0x12 0x34 reads as 0x1234.
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(read16(bytes, at)) << 16 | read16(bytes, at + 2);
}

constexpr std::uint8_t rtcpSenderReport = 200;

std::string format(const char* pattern, auto... values) {
  char text[256];
  // Text past 255 characters is cut off by snprintf.
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

double meanRss(std::span<const Sample> window) {
  const double sum = std::accumulate(
      window.begin(), window.end(), 0.0,
      [](double total, const Sample& s) { return total + static_cast<double>(s.rssKb); });
  // The windows passed in hold at least two samples, so the count is never zero here.
  return sum / static_cast<double>(window.size());
}

long floorOf(std::span<const Sample> window, long Sample::*member) {
  long floor = window.front().*member;
  for (const Sample& s : window) floor = std::min(floor, s.*member);
  return floor;
}

}  // namespace

SequenceTracker::SequenceTracker(std::optional<std::uint32_t> announcedSsrc) {
  if (announcedSsrc) noteSsrc(*announcedSsrc);
}

void SequenceTracker::onRtp(std::span<const std::uint8_t> packet) {
  // Needs the fixed 12-byte header and the value 2 in the top two bits, the version; anything else
  // is counted and otherwise ignored, and the last sequence number stays as it was.
  if (packet.size() < 12 || (packet[0] >> 6) != 2) {
    ++malformed_;
    return;
  }
  ++packets_;
  noteSsrc(read32(packet, 8));
  const std::uint16_t sequence = read16(packet, 2);
  if (lastSequence_) {
    // The cast wraps, so after 65535 the expected number is 0.
    const auto expected = static_cast<std::uint16_t>(*lastSequence_ + 1);
    if (sequence != expected) {
      ++discontinuities_;
      // A jump back (a repeat or reordering) shows as a huge forward one.
      missing_ += static_cast<std::uint16_t>(sequence - expected);
    }
  }
  lastSequence_ = sequence;
}

void SequenceTracker::onRtcp(std::span<const std::uint8_t> packet) {
  // A compound packet: walk its packets by their length fields.
  for (std::size_t at = 0; at + 8 <= packet.size();) {
    if (packet[at + 1] == rtcpSenderReport) noteSsrc(read32(packet, at + 4));
    // Byte 1 is the packet type and the sender's SSRC is at offset 4. The length field counts
    // 32-bit words less one, so a value of 6 steps 28 bytes to the next packet.
    at += 4 * (static_cast<std::size_t>(read16(packet, at + 2)) + 1);
  }
}

Judgement judgeResources(const std::vector<Sample>& samples, double warmupSeconds,
                         double rssTolerance, long descriptorSlack) {
  Judgement judgement;
  const auto settled = std::find_if(samples.begin(), samples.end(),
                                    [&](const Sample& s) { return s.seconds >= warmupSeconds; });
  // Samples are in time order, so everything from the first one at or past the warm-up is judged.
  const std::span<const Sample> after(settled, samples.end());
  if (after.size() < 4) {
    judgement.lines.push_back(
        format("resources not judged: %zu samples after the %.0f s warm-up (4 needed)",
               after.size(), warmupSeconds));
    return judgement;
  }
  judgement.judged = true;
  // For example, 13 samples after the warm-up give windows of 3, and 4 to 11 give windows of 2, so
  // the two windows never overlap.
  const std::size_t width = std::max<std::size_t>(2, after.size() / 4);
  const auto first = after.first(width);
  const auto last = after.last(width);

  const double rssFirst = meanRss(first);
  const double rssLast = meanRss(last);
  // Relative growth: means of 100000 and 104000 kB give 0.04, which passes a tolerance of 0.05.
  const double growth = (rssLast - rssFirst) / rssFirst;
  const bool rssOk = growth <= rssTolerance;
  judgement.lines.push_back(
      format("RSS %s: mean of the first %zu samples after warm-up %.0f kB, of the last %zu "
             "%.0f kB (%+.1f%%, limit %+.0f%%)",
             rssOk ? "flat" : "GROWING", width, rssFirst, width, rssLast, growth * 100,
             rssTolerance * 100));

  const auto judgeFloor = [&](const char* what, long Sample::*member, long slack) {
    const long before = floorOf(first, member);
    const long now = floorOf(last, member);
    const bool ok = now <= before + slack;
    judgement.lines.push_back(
        format("%s %s: fewest in the first window %ld, in the last %ld (slack %ld)", what,
               ok ? "flat" : "GROWING", before, now, slack));
    return ok;
  };
  const bool descriptorsOk = judgeFloor("descriptors", &Sample::descriptors, descriptorSlack);
  const bool threadsOk = judgeFloor("threads", &Sample::threads, 0);
  judgement.ok = rssOk && descriptorsOk && threadsOk;
  return judgement;
}

}  // namespace veltra::soak
