/*
 * Runs a soak test on one io_context driven from the calling thread, so every coroutine shares the
 * Soak fields without locks. Staying players hold streams for the whole run, a churn player with a
 * randomly drawn plan starts at each churn tick, and the sampler reads and prints the program's
 * resources at each sample tick. drive() fixes the order: start the staying players and the
 * sampler, pace churn until the end, wait out the churn players still running, then stop the rest.
 * Trouble or a failed sample records a reason in aborted_ and cancels pacer_.
 */
#include "soak/soak_run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <random>

#include "soak/proc_probe.h"

namespace veltra::soak {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Only the first 20 failed churn players are described; later ones are still counted.
constexpr std::size_t churnFailuresKept = 20;
// How long a churn player waits for an answer or for video beyond its plan.
constexpr auto churnPatience = 30s;

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Soak {
 public:
  Soak(asio::io_context& io, const SoakSettings& settings)
      : io_(io), settings_(settings), random_(settings.seed), pacer_(io), sampler_(io) {}

  awaitable<void> drive();
  SoakReport report() const;

 private:
  void startStayingPlayers();
  awaitable<void> churnUntilTheEnd();
  void startChurnPlayer();
  ChurnPlan nextChurnPlan();
  awaitable<void> runChurnPlayer(ChurnPlan plan);
  awaitable<void> sampleUntilStopped();
  void takeSample();
  void printSampleLine(const Sample& sample) const;
  awaitable<void> waitForChurnToFinish();
  ChurnCounts churnTotal() const;

  asio::io_context& io_;
  const SoakSettings& settings_;
  std::mt19937_64 random_;
  // pacer_ first paces churn and then waits out the churn players; cancelling it is how an abort
  // or the last churn player wakes whichever wait is pending.
  asio::steady_timer pacer_;
  asio::steady_timer sampler_;
  Clock::time_point start_ = Clock::now();
  // Declared after start_, so start_ is already set when end_ is computed from it.
  Clock::time_point end_ = start_ + settings_.duration;
  bool stopping_ = false;
  std::vector<std::unique_ptr<StayingPlayer>> staying_;
  unsigned churnRunning_ = 0;
  std::array<ChurnCounts, churnKindCount> churn_{};
  std::vector<std::string> churnFailures_;
  std::vector<Sample> samples_;
  std::string aborted_;
};

awaitable<void> Soak::drive() {
  startStayingPlayers();
  asio::co_spawn(io_, sampleUntilStopped(), asio::detached);
  co_await churnUntilTheEnd();
  co_await waitForChurnToFinish();
  stopping_ = true;
  sampler_.cancel();
  for (auto& player : staying_) player->stop();
}

void Soak::startStayingPlayers() {
  for (const std::string& deviceId : settings_.deviceIds) {
    for (unsigned i = 0; i < settings_.stayingPerCamera; ++i) {
      staying_.push_back(
          std::make_unique<StayingPlayer>(io_.get_executor(), settings_.rtspPort, deviceId));
      asio::co_spawn(io_, staying_.back()->run(), asio::detached);
    }
  }
}

awaitable<void> Soak::churnUntilTheEnd() {
  // Ticks are absolute times from start_, so a late wake-up does not push later ticks back. With a
  // 1000 ms step and 300 s, players start at 1 s through 299 s.
  for (Clock::time_point next = start_ + settings_.churnEvery; next < end_ && aborted_.empty();
       next += settings_.churnEvery) {
    pacer_.expires_at(next);
    (void)co_await pacer_.async_wait(useTuple);
    if (aborted_.empty()) startChurnPlayer();
  }
  if (aborted_.empty()) {
    // Waits out the time after the last tick, so a run that is not aborted lasts its full
    // duration.
    pacer_.expires_at(end_);
    (void)co_await pacer_.async_wait(useTuple);
  }
}

void Soak::startChurnPlayer() {
  ChurnPlan plan = nextChurnPlan();
  ++churn_[static_cast<int>(plan.kind)].started;
  ++churnRunning_;
  asio::co_spawn(io_, runChurnPlayer(std::move(plan)), asio::detached);
}

ChurnPlan Soak::nextChurnPlan() {
  ChurnPlan plan;
  plan.port = settings_.rtspPort;
  // Device and kind come from the seeded generator, so the same seed and settings draw the same
  // sequence of plans.
  plan.deviceId = settings_.deviceIds[random_() % settings_.deviceIds.size()];
  plan.kind = static_cast<ChurnKind>(random_() % churnKindCount);
  // Watching players stay half a second to three; one that does not read
  // sits for four to twelve, mostly long enough for the server's queue for
  // it (256 packets, some seconds of a small clip) to fill.
  const bool stalls = plan.kind == ChurnKind::PlayWithoutReading;
  std::uniform_int_distribution<int> millis(stalls ? 4000 : 500, stalls ? 12000 : 3000);
  plan.hold = std::chrono::milliseconds(millis(random_));
  plan.patience = churnPatience;
  return plan;
}

awaitable<void> Soak::runChurnPlayer(ChurnPlan plan) {
  // Kind and device id are copied out because the plan is moved into the player below.
  const ChurnKind kind = plan.kind;
  const std::string deviceId = plan.deviceId;
  auto player = std::make_shared<ChurnPlayer>(io_.get_executor(), std::move(plan));
  const ChurnResult result = co_await player->run();
  ChurnCounts& counts = churn_[static_cast<int>(kind)];
  switch (result.outcome) {
    case ChurnOutcome::Answered:
      ++counts.answered;
      break;
    case ChurnOutcome::Unanswered:
      ++counts.unanswered;
      break;
    case ChurnOutcome::NoVideo:
      ++counts.noVideo;
      break;
  }
  if (result.outcome != ChurnOutcome::Answered && churnFailures_.size() < churnFailuresKept) {
    churnFailures_.push_back(std::to_string(static_cast<int>(secondsOf(Clock::now() - start_))) +
                             " s " + churnKindName(kind) + " " + deviceId + ": " + result.detail);
  }
  // The last player to end while stopping_ is set cancels pacer_ to wake waitForChurnToFinish.
  if (--churnRunning_ == 0 && stopping_) pacer_.cancel();
}

awaitable<void> Soak::waitForChurnToFinish() {
  stopping_ = true;  // the last churn player to end wakes this
  while (churnRunning_ > 0) {
    // The wait ends on the last player's cancel or after 60 s, twice a churn player's patience,
    // and the count is then checked again.
    pacer_.expires_after(churnPatience * 2);
    (void)co_await pacer_.async_wait(useTuple);
  }
}

awaitable<void> Soak::sampleUntilStopped() {
  for (Clock::time_point next = start_ + settings_.sampleEvery; !stopping_;
       next += settings_.sampleEvery) {
    sampler_.expires_at(next);
    (void)co_await sampler_.async_wait(useTuple);
    // drive sets stopping_ and cancels sampler_, so a wake at the end takes no further sample.
    if (stopping_) break;
    // The trouble callback is optional. It is asked before each sample, and any non-empty text
    // ends the run.
    if (std::string trouble = settings_.trouble ? settings_.trouble() : ""; !trouble.empty()) {
      aborted_ = trouble;
      std::printf("stopping: %s\n", trouble.c_str());
      std::fflush(stdout);
      pacer_.cancel();
      break;
    }
    takeSample();
  }
}

void Soak::takeSample() {
  Result<Sample> sample = sampleProcess(settings_.programPid);
  if (!sample) {
    // A program that cannot be read from /proc ends the run the same way trouble does.
    aborted_ = sample.error().message();
    pacer_.cancel();
    return;
  }
  // sampleProcess leaves seconds at 0, so the time since start is filled in here.
  sample->seconds = secondsOf(Clock::now() - start_);
  samples_.push_back(*sample);
  printSampleLine(*sample);
}

ChurnCounts Soak::churnTotal() const {
  ChurnCounts total;
  for (const ChurnCounts& counts : churn_) {
    total.started += counts.started;
    total.answered += counts.answered;
    total.unanswered += counts.unanswered;
    total.noVideo += counts.noVideo;
  }
  return total;
}

void Soak::printSampleLine(const Sample& sample) const {
  std::size_t packets = 0, discontinuities = 0;
  unsigned playing = 0;
  for (const auto& player : staying_) {
    packets += player->tracker().packets();
    discontinuities += player->tracker().discontinuities();
    playing += player->playing() ? 1 : 0;
  }
  const ChurnCounts churn = churnTotal();
  // sampleNote is optional; when it is set, " | " and its text are added to the line.
  const std::string note = settings_.sampleNote ? " | " + settings_.sampleNote() : "";
  std::printf(
      "[%5.0f s] rss %ld kB, fds %ld, threads %ld | staying %u/%zu playing, %zu packets, %zu gaps "
      "| "
      "churn %u started, %u answered, %u unanswered, %u without video%s\n",
      sample.seconds, sample.rssKb, sample.descriptors, sample.threads, playing, staying_.size(),
      packets, discontinuities, churn.started, churn.answered, churn.unanswered, churn.noVideo,
      note.c_str());
  std::fflush(stdout);
}

SoakReport Soak::report() const {
  SoakReport report;
  report.seconds = secondsOf(Clock::now() - start_);
  report.samples = samples_;
  report.churn = churn_;
  report.churnFailures = churnFailures_;
  report.aborted = aborted_;
  for (const auto& player : staying_) {
    const SequenceTracker& tracker = player->tracker();
    // Each staying player's tracker is flattened into a StayingResult, with its SSRC set copied
    // into a vector in ascending order.
    report.staying.push_back({player->deviceId(),
                              {tracker.ssrcs().begin(), tracker.ssrcs().end()},
                              tracker.packets(),
                              tracker.discontinuities(),
                              tracker.missing(),
                              tracker.malformed(),
                              player->failure(),
                              secondsOf(player->longestSilence()),
                              player->keepAlivesSent(),
                              player->keepAlivesAnswered()});
  }
  return report;
}

}  // namespace

SoakReport runSoak(const SoakSettings& settings) {
  asio::io_context io;
  Soak soak(io, settings);
  asio::co_spawn(io, soak.drive(), asio::detached);
  // Returns once no work is left, that is after drive and every coroutine it spawned have ended.
  io.run();
  return soak.report();
}

}  // namespace veltra::soak
