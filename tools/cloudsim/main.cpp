// veltra-cloudsim: a stand-in for the video cloud's live endpoint, for tests
// and the demo. One HTTPS origin with its own throwaway CA; the WebSocket
// endpoint "/h5player/live" streams an H.265 Annex B clip per camera.
//
//   veltra-cloudsim --ca-file ca.pem --clip DEVICE=clip.h265 [--clip ...]
//       [--port N] [--bind ADDRESS] [--threads N] [--fps N]
//       [--random-cuts] [--seed N] [--interleave] [--ping-every N]
//       [--end drop|close|violation|stall --end-after K [--close-code C]
//        [--close-reason TEXT] [--faulty-connections N]]
//
// Writes the CA to --ca-file (point SSL_CERT_FILE at it), prints "port N"
// once it listens, and serves until stopped.
#include <csignal>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "cloudsim/live_service.h"
#include "cloudsim/origin.h"
#include "feeder/feeder.h"

namespace {

using namespace veltra;

struct Options {
  std::string caFile;
  std::map<std::string, std::string> clips;  // device id → file
  cloudsim::OriginOptions origin;
  cloudsim::LiveOptions live;
};

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseEnding(std::string_view text, cloudsim::Ending& ending) {
  static const std::map<std::string_view, cloudsim::Ending> names = {
      {"drop", cloudsim::Ending::DropTcp},
      {"close", cloudsim::Ending::Close},
      {"violation", cloudsim::Ending::Violation},
      {"stall", cloudsim::Ending::Stall},
  };
  const auto found = names.find(text);
  if (found == names.end()) return false;
  ending = found->second;
  return true;
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--random-cuts") {
      o.live.cutAtRandom = true;
      continue;
    }
    if (flag == "--interleave") {
      o.live.interleaveIgnored = true;
      continue;
    }
    if (i + 1 >= argc) return Error("missing value for " + std::string(flag));
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--ca-file") {
      o.caFile = value;
    } else if (flag == "--clip") {
      const auto equals = value.find('=');
      ok = equals != std::string_view::npos && equals > 0;
      if (ok) o.clips[std::string(value.substr(0, equals))] = std::string(value.substr(equals + 1));
    } else if (flag == "--port") {
      ok = parseNumber(value, o.origin.port);
    } else if (flag == "--bind") {
      o.origin.bindAddress = value;
    } else if (flag == "--threads") {
      ok = parseNumber(value, o.origin.threads) && o.origin.threads > 0;
    } else if (flag == "--fps") {
      ok = parseNumber(value, o.live.fps) && o.live.fps > 0;
    } else if (flag == "--seed") {
      ok = parseNumber(value, o.live.seed);
    } else if (flag == "--ping-every") {
      ok = parseNumber(value, o.live.pingEvery);
    } else if (flag == "--end") {
      ok = parseEnding(value, o.live.ending);
    } else if (flag == "--end-after") {
      ok = parseNumber(value, o.live.endAfterMessages);
    } else if (flag == "--close-code") {
      ok = parseNumber(value, o.live.closeCode);
    } else if (flag == "--close-reason") {
      o.live.closeReason = value;
    } else if (flag == "--faulty-connections") {
      ok = parseNumber(value, o.live.faultyConnections);
    } else {
      return Error("unknown option " + std::string(flag));
    }
    if (!ok) return Error("bad value for " + std::string(flag));
  }
  if (o.caFile.empty()) return Error("--ca-file is required");
  if (o.clips.empty()) return Error("at least one --clip DEVICE=FILE is required");
  return o;
}

int run(const Options& o) {
  cloudsim::LiveService live(o.live);
  for (const auto& [device, file] : o.clips) {
    Result<Bytes> clip = feeder::readFile(file);
    if (!clip) {
      std::fprintf(stderr, "veltra-cloudsim: %s\n", clip.error().message().c_str());
      return 1;
    }
    live.addClip(device, std::move(*clip));
  }
  auto origin = cloudsim::Origin::create(o.origin);
  if (!origin) {
    std::fprintf(stderr, "veltra-cloudsim: %s\n", origin.error().message().c_str());
    return 1;
  }
  (*origin)->route("/h5player/live", [&live](wsserver::Peer& peer, const wsserver::RequestHead& head) {
    return live.serve(peer, head);
  });
  for (const Status& step : {(*origin)->writeCaFile(o.caFile), (*origin)->start()}) {
    if (!step) {
      std::fprintf(stderr, "veltra-cloudsim: %s\n", step.error().message().c_str());
      return 1;
    }
  }
  std::printf("port %u\n", static_cast<unsigned>((*origin)->port()));
  std::fflush(stdout);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  int received = 0;
  sigwait(&stopSignals, &received);
  (*origin)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so sigwait gets them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Result<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "veltra-cloudsim: %s\n", options.error().message().c_str());
    return 2;
  }
  return run(*options);
}
