// veltra-cloudsim: a stand-in for the operator's cloud, for tests and the
// demo. One HTTPS origin with its own throwaway CA serves the account login,
// ticket, dispatcher and video-cloud API requests and the live endpoint
// "/h5player/live", which streams an H.265 Annex B clip per camera.
//
// It writes the CA to --ca-file (point SSL_CERT_FILE at it), prints
// "port N" once it listens, then one line per event ("request: ...",
// "violation: ...", "live: ... connected", "live: ... rotated: ..."), and
// serves until SIGINT or SIGTERM. `veltra-cloudsim --help` lists the options.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsim/cloud_services.h"
#include "cloudsim/live_service.h"
#include "cloudsim/origin.h"
#include "cloudsim/service_routes.h"
#include "feeder/feeder.h"

namespace {

using namespace veltra;

// A camera of the account's device list, as given on the command line.
struct CameraOption {
  cloudsim::Camera camera;
  std::optional<std::string> region;  // nullopt: the simulator's own "localhost:PORT/cds"
  std::string clipFile;
};

// Filled in as flags appear, so a later repeat of a single-valued flag overwrites the earlier one.
// The clips map collects both --clip and --camera clip=, keyed by device id, and the later entry
// wins.
struct Options {
  std::string caFile;
  std::map<std::string, std::string> clips;  // device id → file
  std::vector<CameraOption> cameras;
  cloudsim::OriginOptions origin;
  cloudsim::LiveOptions live;
  cloudsim::CloudAccount account;
  bool help = false;
};

// Succeeds only when from_chars consumes the whole text. "25" parses, while "25x", "", " 25" and
// values outside T's range fail. For an unsigned T, "-1" fails too.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The lookup is exact and case-sensitive. On failure out is left untouched, so the caller's
// default survives.
template <class T>
bool parseName(std::string_view text, const std::map<std::string_view, T>& names, T& out) {
  const auto found = names.find(text);
  if (found == names.end()) return false;
  out = found->second;
  return true;
}

// "NAME=VALUE" split at the first '='; false without one or with no name.
bool splitAssignment(std::string_view text, std::string_view& name, std::string_view& value) {
  const auto equals = text.find('=');
  // Only the first '=' splits, so "a=b=c" gives value "b=c". An empty value such as "clip="
  // passes, and each caller decides what it means.
  if (equals == std::string_view::npos || equals == 0) return false;
  name = text.substr(0, equals);
  value = text.substr(equals + 1);
  return true;
}

// Ending::None has no name here, so it is only reachable as the default when --end is absent.
bool parseEnding(std::string_view text, cloudsim::Ending& ending) {
  static const std::map<std::string_view, cloudsim::Ending> names = {
      {"drop", cloudsim::Ending::DropTcp},
      {"close", cloudsim::Ending::Close},
      {"violation", cloudsim::Ending::Violation},
      {"stall", cloudsim::Ending::Stall},
  };
  return parseName(text, names, ending);
}

bool parseRotation(Options& o, std::string_view text) {
  unsigned seconds = 0;
  // Zero is refused because a zero rotateEvery leaves rotation off. Non-digits and values too
  // large for unsigned fail in parseNumber.
  if (!parseNumber(text, seconds) || seconds == 0) return false;
  o.live.rotateEvery = std::chrono::seconds(seconds);
  return true;
}

// "STEP=HOW", e.g. "login=no-reply".
bool parseFault(std::string_view text, cloudsim::StepFaults& faults) {
  using cloudsim::Fault;
  using cloudsim::StepFaults;
  // These are pointers to members, so one table can select any of the five Fault fields of
  // StepFaults. The assignment through faults.*member writes the chosen one.
  static const std::map<std::string_view, Fault StepFaults::*> steps = {
      {"login", &StepFaults::login},           {"ticket", &StepFaults::ticket},
      {"dispatcher", &StepFaults::dispatcher}, {"thirdlogin", &StepFaults::thirdLogin},
      {"devicelist", &StepFaults::deviceList},
  };
  static const std::map<std::string_view, Fault> kinds = {
      {"no-reply", Fault::NoReply}, {"status", Fault::HttpError},        {"refuse", Fault::Refused},
      {"refuse-msg", Fault::RefusedInMsg}, {"garbage", Fault::Garbage},
  };
  std::string_view step, how;
  Fault StepFaults::*member = nullptr;
  Fault kind = Fault::None;
  // All three lookups must succeed before anything is written, so "login=oops" leaves faults
  // unchanged. A second --fail for the same step overwrites the first.
  if (!splitAssignment(text, step, how) || !parseName(step, steps, member) || !parseName(how, kinds, kind)) {
    return false;
  }
  faults.*member = kind;
  return true;
}

// "KIND[,KIND...]", e.g. "deep-json,tiny-units".
bool parseHostileRotation(Options& o, std::string_view text) {
  // Cleared so that a repeated --hostile replaces the list instead of appending to it.
  o.live.hostileRotation.clear();
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    // When there is no comma, comma is npos and comma - start wraps to a huge count, so substr
    // takes the rest of the text. Empty pieces, as in "a,,b", are passed on like any other kind.
    const auto kind = cloudsim::parseHostile(text.substr(start, comma - start));
    if (!kind) return false;
    o.live.hostileRotation.push_back(*kind);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// "ID[,KEY=VALUE...]" with the keys name, status, region, relay, channel,
// share and clip; see the help text.
bool parseCamera(Options& o, std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The split loop always pushes at least one piece, so parts[0] exists. The id must be non-empty
  // and must not contain '='.
  if (parts[0].empty() || parts[0].find('=') != std::string_view::npos) return false;
  CameraOption option;
  cloudsim::Camera& camera = option.camera;
  camera.deviceId = camera.name = parts[0];
  camera.shareId = "share-" + camera.deviceId;
  camera.relayHost = "127.0.0.1";
  camera.relayPort = std::to_string(19001 + o.cameras.size());
  // Keys are applied in order, so a repeated key's last value wins. An unknown key, or a relay
  // value that has no ':' and is not "none", rejects the whole --camera.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view key, value;
    if (!splitAssignment(parts[i], key, value)) return false;
    if (key == "name") {
      camera.name = value;
    } else if (key == "status") {
      camera.status = value;
    } else if (key == "region") {
      // An explicit "region=" stores an empty string, which deviceList keeps instead of
      // substituting the origin's host.
      option.region = std::string(value);
    } else if (key == "channel") {
      camera.channelNo = value;
    } else if (key == "share") {
      camera.shareId = value;
    } else if (key == "clip") {
      option.clipFile = value;
    } else if (key == "relay" && value == "none") {
      camera.relayHost.clear();
      camera.relayPort.clear();
    } else if (key == "relay" && value.rfind(':') != std::string_view::npos) {
      camera.relayHost = value.substr(0, value.rfind(':'));
      camera.relayPort = value.substr(value.rfind(':') + 1);
    } else {
      return false;
    }
  }
  // The clip goes into the same map as --clip, so whichever of the two comes later for a device
  // wins.
  if (!option.clipFile.empty()) o.clips[camera.deviceId] = option.clipFile;
  o.cameras.push_back(std::move(option));
  return true;
}

// An option, or a heading of the help text when it has no name.
struct Flag {
  std::string_view name;
  std::string_view value;  // what the value is, for the help text; empty for a switch
  std::string_view help;
  // Returns false to reject a value. It is null exactly for headings, and parseOptions relies on
  // that.
  std::function<bool(Options&, std::string_view)> apply;
};

const std::vector<Flag>& flags() {
  using O = Options;
  using V = std::string_view;
  // Built once, on the first call. The order of this list is the help order. Text flags use forms
  // like !(o.caFile = v).empty(), which store the value and reject empty text in one step.
  // --product-key writes both the account's and the live endpoint's key, so login requests and
  // live parameter messages are checked against the same value.
  static const std::vector<Flag> all = {
      {"--help", "", "print this text", [](O& o, V) { return (o.help = true); }},
      {"", "", "The origin:", nullptr},
      {"--ca-file", "FILE", "where to write the CA certificate (required; for SSL_CERT_FILE)",
       [](O& o, V v) { return !(o.caFile = v).empty(); }},
      {"--port", "N", "port to listen on (default 0: any free port)",
       [](O& o, V v) { return parseNumber(v, o.origin.port); }},
      {"--bind", "ADDRESS", "address to listen on (default 127.0.0.1)",
       [](O& o, V v) { return !(o.origin.bindAddress = v).empty(); }},
      {"--threads", "N", "serving threads (default 2)",
       [](O& o, V v) { return parseNumber(v, o.origin.threads) && o.origin.threads > 0; }},
      {"", "", "The account (login, ticket, dispatcher and video cloud API):", nullptr},
      {"--online-token", "TEXT", "the online token the login service accepts",
       [](O& o, V v) { return !(o.account.onlineToken = v).empty(); }},
      {"--mobile", "TEXT", "the mobile number the video cloud accepts",
       [](O& o, V v) { return !(o.account.mobile = v).empty(); }},
      {"--camera", "ID[,KEY=VALUE...]",
       "a camera of the device list, in order (repeatable). Keys: name=NAME (default ID), "
       "status=STATUS (default available), region=HOST (default this origin's localhost:PORT/cds; "
       "empty for none), relay=HOST:PORT or relay=none (default 127.0.0.1:19001 and on), "
       "channel=N (default 0), share=ID, clip=FILE (the Annex B clip its live stream plays)",
       parseCamera},
      {"--fail", "STEP=HOW",
       "make a step fail (repeatable). STEP: login, ticket, dispatcher, thirdlogin, devicelist; "
       "HOW: no-reply (closes the connection at once), status (an error status), refuse (an answer "
       "without the wanted value), refuse-msg (login: refused with the reason in \"msg\"), garbage "
       "(an unreadable answer)",
       [](O& o, V v) { return parseFault(v, o.account.faults); }},
      {"", "", "The client's build settings the requests must carry (default: this build's):", nullptr},
      {"--product-key", "TEXT", "the product key",
       [](O& o, V v) { return !(o.account.client.productKey = o.live.productKey = v).empty(); }},
      {"--app-id", "TEXT", "the application id", [](O& o, V v) { return !(o.account.client.appId = v).empty(); }},
      {"--app-key", "TEXT", "the application key", [](O& o, V v) { return !(o.account.client.appKey = v).empty(); }},
      {"--client-id", "TEXT", "the dispatcher client id",
       [](O& o, V v) { return !(o.account.client.dispatcherClientId = v).empty(); }},
      {"--signing-secret", "TEXT", "the signing secret",
       [](O& o, V v) { return !(o.account.client.signingSecret = v).empty(); }},
      {"", "", "The live endpoint:", nullptr},
      {"--clip", "DEVICE=FILE", "the clip streamed for a device id (repeatable; see also --camera clip=)",
       [](O& o, V v) {
         V device, file;
         // A device id may be given here for a camera absent from --camera; its clip is still
         // loaded.
         if (!splitAssignment(v, device, file)) return false;
         o.clips[std::string(device)] = file;
         return true;
       }},
      {"--fps", "N", "pictures per second of the clips (default 25)",
       [](O& o, V v) { return parseNumber(v, o.live.fps) && o.live.fps > 0; }},
      {"--random-cuts", "", "cut pictures into pieces at random positions",
       [](O& o, V) { return (o.live.cutAtRandom = true); }},
      {"--seed", "N", "seed of the random cuts", [](O& o, V v) { return parseNumber(v, o.live.seed); }},
      {"--interleave", "", "send a message to be ignored before every relay message",
       [](O& o, V) { return (o.live.interleaveIgnored = true); }},
      {"--ping-every", "N", "send a Ping after every N relay messages",
       [](O& o, V v) { return parseNumber(v, o.live.pingEvery); }},
      {"--end", "drop|close|violation|stall", "how a faulty live connection ends (with --end-after)",
       [](O& o, V v) { return parseEnding(v, o.live.ending); }},
      {"--end-after", "K", "relay messages before a faulty live connection ends",
       [](O& o, V v) { return parseNumber(v, o.live.endAfterMessages); }},
      {"--close-code", "C", "status code of the Close frame of --end close",
       [](O& o, V v) { return parseNumber(v, o.live.closeCode); }},
      {"--close-reason", "TEXT", "reason of the Close frame of --end close",
       [](O& o, V v) {
         // Unlike most text flags, empty text is accepted here.
         o.live.closeReason = v;
         return true;
       }},
      {"--hostile", "KIND[,KIND...]",
       "hostile messages, one per live connection of each camera in this order, each followed by a "
       "Close: deep-json (a header nested 300,000 levels), tiny-units (2,000,000 NAL units of 3 bytes), "
       "huge-vps (a VPS of 1 MiB); later connections stream normally",
       parseHostileRotation},
      {"--hostile-after", "K", "relay messages before the hostile message of --hostile (default 50)",
       [](O& o, V v) { return parseNumber(v, o.live.hostileAfter); }},
      {"--faulty-connections", "N", "live connections per camera that get the faults (default 0: all)",
       [](O& o, V v) { return parseNumber(v, o.live.faultyConnections); }},
      {"--rotate-every", "SECONDS",
       "end every live connection after SECONDS, each camera's in turn by dropping TCP, by a Close frame "
       "(code 1001) and by half a frame then dropping TCP",
       parseRotation},
  };
  return all;
}

// `text` in lines of at most `width` characters, each after `indent`.
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width = 78) {
  std::string out;
  std::string line(indent);
  while (!text.empty()) {
    const auto space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // The line is flushed only when it already holds a word, so a word longer than width sits
    // alone instead of being split. For example, with a six-space indent and width 78, a
    // 70-character line plus a 9-character word needs 80 characters and starts a new line.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
  }
  // The last line is always emitted, so empty text still yields the indent and a newline.
  return out + line + "\n";
}

void printHelp() {
  std::printf("usage: veltra-cloudsim --ca-file FILE [options]\n\n%s",
              wrapped("Writes its CA to FILE, prints \"port N\" once it listens, then one line per event "
                      "(\"request: METHOD PATH\", \"violation: PATH: RULE\", \"live: DEVICE connected\", "
                      "\"live: DEVICE rotated: HOW\") "
                      "and serves until SIGINT or SIGTERM.",
                      "")
                  .c_str());
  std::printf("\n");
  // Headings have an empty name and get a blank line before them. Each option prints its name and
  // value placeholder, then its help indented six spaces.
  for (const Flag& flag : flags()) {
    if (flag.name.empty()) {
      std::printf("\n%s\n", std::string(flag.help).c_str());
      continue;
    }
    std::string head(flag.name);
    if (!flag.value.empty()) head += " " + std::string(flag.value);
    std::printf("  %s\n%s", head.c_str(), wrapped(flag.help, "      ").c_str());
  }
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Only entries with an apply function match, so an empty argument "" cannot select a heading.
    const auto flag = std::find_if(flags().begin(), flags().end(), [&](const Flag& f) { return f.apply && f.name == name; });
    if (flag == flags().end()) return Error("unknown option " + std::string(name) + " (see --help)");
    std::string_view value;
    // The next argument is taken verbatim even if it begins with "--". Switches receive an empty
    // view.
    if (!flag->value.empty()) {
      if (i + 1 >= argc) return Error("missing value for " + std::string(name));
      value = argv[++i];
    }
    // The first failure ends parsing, so "--help --bogus" is still an error even though --help was
    // seen.
    if (!flag->apply(o, value)) return Error("bad value for " + std::string(name) + ": " + std::string(value));
  }
  // --help alone skips the --ca-file requirement, because main prints help before running
  // anything.
  if (!o.help && o.caFile.empty()) return Error("--ca-file is required (see --help)");
  return o;
}

// One line per event, whole even when several connections report at once.
void say(const std::string& line) {
  // Flushing each line lets a reader see events at once even when stdout is a fully buffered pipe.
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

json::Json deviceList(const std::vector<CameraOption>& cameras, const std::string& ownHost) {
  json::Json list = json::Json::array();
  for (const CameraOption& option : cameras) {
    // The copy keeps the parsed options unchanged. A nullopt region becomes "HOST:PORT/cds" of
    // this origin, while an explicit region, even an empty one, is kept.
    cloudsim::Camera camera = option.camera;
    camera.region = option.region.value_or(ownHost + "/cds");
    list.push_back(camera.toJson());
  }
  return list;
}

// Used twice, to block these signals in main and to wait for them in run. Both places need the
// same set.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Exit status 1 marks failures at run time, as opposed to 2 for bad options in main.
int fail(const std::string& message) {
  std::fprintf(stderr, "veltra-cloudsim: %s\n", message.c_str());
  return 1;
}

int run(Options o) {
  // live is declared before origin, so origin is destroyed first. The route lambda captures live
  // by reference.
  cloudsim::LiveService live(o.live);
  live.setObserver(say);
  for (const auto& [device, file] : o.clips) {
    Result<Bytes> clip = feeder::readFile(file);
    // A clip file that cannot be read ends the program before anything listens.
    if (!clip) return fail(clip.error().message());
    live.addClip(device, std::move(*clip));
  }
  auto origin = cloudsim::Origin::create(o.origin);
  if (!origin) return fail(origin.error().message());
  cloudsim::CloudServices services(o.account);
  cloudsim::mountServices(**origin, services, say);
  (*origin)->route("/h5player/live", [&live](wsserver::Peer& peer, const wsserver::RequestHead& head) {
    return live.serve(peer, head);
  });
  // Both calls run, writeCaFile first, while the list is built, before either status is checked.
  // The loop then reports the first failure.
  for (const Status& step : {(*origin)->writeCaFile(o.caFile), (*origin)->start()}) {
    if (!step) return fail(step.error().message());
  }
  // The cameras' live host is this origin, known once it listens.
  o.account.deviceList = deviceList(o.cameras, (*origin)->hostText());
  services.setAccount(o.account);
  say("port " + std::to_string((*origin)->port()));

  const sigset_t signals = stopSignals();
  int received = 0;
  // The stop signals were blocked in main before any thread existed, so sigwait receives them here
  // rather than a serving thread.
  sigwait(&signals, &received);
  (*origin)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so sigwait gets them.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, a write to a peer that has gone fails with an error instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The exit status is 2 for bad options, 0 after --help, and otherwise whatever run returns.
  Result<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "veltra-cloudsim: %s\n", options.error().message().c_str());
    return 2;
  }
  if (options->help) {
    printHelp();
    return 0;
  }
  return run(std::move(*options));
}
