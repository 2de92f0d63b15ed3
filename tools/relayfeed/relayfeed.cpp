// Serves one camera whose relay messages are made from an H.265 Annex B clip
// and fed, paced at the clip's frame rate, through screening, reassembly and
// access-unit assembly into an in-process RTSP server.
//
//   relayfeed --clip FILE [--device ID] [--port N] [--mode pictures|random]
//             [--seed N] [--fps N] [--loops N] [--interleave] [--wait-players N]
//             [--rtsp-user NAME --rtsp-password TEXT] [--nonce-lifetime S]
//             [--idle-timeout S]
//
// With --rtsp-user and --rtsp-password players must authenticate; nonces
// then last --nonce-lifetime seconds. --idle-timeout sets the server's idle
// time-out (players keep-alive at half of it less 5 s).
//
// The camera's stream is created from the clip's first parameter sets before
// anything else, so players can set up at once. Then "port N" is printed
// (port 0 picks a free one); with --wait-players the feed waits until that
// many PLAY requests have come, so they see the clip from its first picture.
// The clip is fed --loops times (0: for ever), then the program exits.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "feeder/feeder.h"
#include "relay/access_unit.h"
#include "relay/annexb.h"
#include "relay/framing.h"
#include "rtp/h265_packetizer.h"
#include "rtsp/server.h"
#include "server/forward_device.h"
#include "server/rtsp_service.h"

namespace {

using namespace veltra;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string clip;
  std::string device = "camera";
  std::string port = "0";
  std::string mode = "pictures";
  std::uint64_t seed = 1;
  unsigned fps = 25;
  unsigned loops = 0;
  unsigned waitPlayers = 0;
  bool interleave = false;
  std::string rtspUser;
  std::string rtspPassword;
  unsigned nonceLifetime = 0;  // 0: the server's default
  unsigned idleTimeout = 0;    // 0: the server's default
};

// The program's request handler, which also counts PLAY requests.
class FeedHandler : public rtspHandler {
 public:
  int onPlay(const rtsp::RequestContext& context) override {
    {
      std::lock_guard lock(mu_);
      ++plays_;
    }
    played_.notify_all();
    return rtspHandler::onPlay(context);
  }
  void waitForPlays(unsigned count) {
    std::unique_lock lock(mu_);
    played_.wait(lock, [&] { return plays_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable played_;
  unsigned plays_ = 0;
};

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--interleave") {
      o.interleave = true;
      continue;
    }
    if (i + 1 >= argc) return Error("missing value for " + std::string(flag));
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--clip") o.clip = value;
    else if (flag == "--device") o.device = value;
    else if (flag == "--port") o.port = value;
    else if (flag == "--mode") o.mode = value;
    else if (flag == "--seed") ok = parseNumber(value, o.seed);
    else if (flag == "--fps") ok = parseNumber(value, o.fps) && o.fps > 0;
    else if (flag == "--loops") ok = parseNumber(value, o.loops);
    else if (flag == "--wait-players") ok = parseNumber(value, o.waitPlayers);
    else if (flag == "--rtsp-user") o.rtspUser = value;
    else if (flag == "--rtsp-password") o.rtspPassword = value;
    else if (flag == "--nonce-lifetime") ok = parseNumber(value, o.nonceLifetime) && o.nonceLifetime > 0;
    else if (flag == "--idle-timeout") ok = parseNumber(value, o.idleTimeout) && o.idleTimeout > 0;
    else return Error("unknown option " + std::string(flag));
    if (!ok) return Error("bad value for " + std::string(flag));
  }
  if (o.clip.empty()) return Error("--clip is required");
  if (o.mode != "pictures" && o.mode != "random") return Error("--mode is pictures or random");
  if (o.rtspUser.empty() != o.rtspPassword.empty()) return Error("--rtsp-user and --rtsp-password go together");
  return o;
}

// One relay message with the number of whole pictures fed once it is read,
// which paces it.
struct Message {
  Bytes bytes;
  std::size_t picturesDone;
};

std::vector<Message> buildMessages(ByteSpan clip, const Options& o, unsigned loop) {
  const std::vector<ByteSpan> pictures = feeder::splitPictures(clip);
  std::vector<ByteSpan> payloads = pictures;
  if (o.mode == "random") payloads = feeder::cutAtRandom(clip, o.seed + loop, 1, 4096);

  // Where each picture ends in the clip, to pace random pieces by the
  // pictures they complete.
  std::vector<std::size_t> pictureEnds;
  for (ByteSpan p : pictures) pictureEnds.push_back(static_cast<std::size_t>(p.data() + p.size() - clip.data()));

  const std::vector<Bytes> nonVideo = feeder::nonVideoMessages();
  std::vector<Bytes> bytes = feeder::relayMessages(payloads, Bytes{0x01, 0x02});
  std::vector<Message> messages;
  std::size_t done = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto end = static_cast<std::size_t>(payloads[i].data() + payloads[i].size() - clip.data());
    while (done < pictureEnds.size() && pictureEnds[done] <= end) ++done;
    if (o.interleave) messages.push_back({nonVideo[i % nonVideo.size()], done});
    messages.push_back({std::move(bytes[i]), done});
  }
  return messages;
}

// The clip's first VPS, SPS and PPS.
std::vector<Bytes> firstParameterSets(ByteSpan clip) {
  std::vector<Bytes> sets;
  for (int wanted : {32, 33, 34}) {
    for (const feeder::AnnexBUnit& unit : feeder::splitAnnexBUnits(clip)) {
      if (unit.end - unit.begin >= 2 && unit.type(clip) == wanted) {
        sets.emplace_back(clip.begin() + static_cast<std::ptrdiff_t>(unit.begin),
                          clip.begin() + static_cast<std::ptrdiff_t>(unit.end));
        break;
      }
    }
  }
  return sets;
}

int run(const Options& o) {
  Result<Bytes> clip = feeder::readFile(o.clip);
  if (!clip) {
    std::fprintf(stderr, "relayfeed: %s\n", clip.error().message().c_str());
    return 1;
  }

  FeedHandler handler;
  rtsp::ServerSettings settings{.listenAddress = ":" + o.port, .handler = &handler};
  if (!o.rtspUser.empty()) settings.credentials = rtsp::Credentials{o.rtspUser, o.rtspPassword};
  if (o.nonceLifetime > 0) settings.nonceLifetime = std::chrono::seconds(o.nonceLifetime);
  if (o.idleTimeout > 0) settings.idleTimeout = std::chrono::seconds(o.idleTimeout);
  rtsp::Server server(settings);
  if (Status started = server.start(); !started) {
    std::fprintf(stderr, "relayfeed: %s\n", started.error().message().c_str());
    return 1;
  }

  Video video;
  video.Name = "relayfeed";
  video.DeviceId = o.device;
  auto fd = std::make_shared<forwardDevice>();
  fd->video = video;
  fd->rtspAddr = ":" + std::to_string(server.port());
  {
    std::unique_lock lock(forwardMu);
    forwardDevices[o.device] = fd;
  }
  fd->h265Encoder = std::make_unique<rtp::H265Packetizer>(rtp::H265Packetizer::Settings{});
  if (Status init = fd->h265Encoder->init(); !init) return 1;

  const std::vector<Bytes> parameterSets = firstParameterSets(*clip);
  const std::vector<ByteSpan> parameterSetViews(parameterSets.begin(), parameterSets.end());
  forwardH265AccessUnit(rtp::NaluSpans(parameterSetViews), server, *fd, video);
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  if (o.waitPlayers > 0) {
    handler.waitForPlays(o.waitPlayers);
    // The server starts the session's delivery right after answering PLAY.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  const auto frame = std::chrono::nanoseconds(1'000'000'000 / o.fps);
  hevcAnnexBSanitizer sanitizer;
  Clock::time_point loopStart = Clock::now();
  for (unsigned loop = 0; o.loops == 0 || loop < o.loops; ++loop) {
    const std::vector<Message> messages = buildMessages(*clip, o, loop);
    std::size_t pictures = 0;
    for (const Message& message : messages) {
      std::this_thread::sleep_until(loopStart + message.picturesDone * frame);
      pictures = message.picturesDone;
      const std::optional<ByteSpan> payload = screenRelayMessage(message.bytes);
      if (!payload) continue;
      const NaluList& nalus = sanitizer.PushNALUs(*payload);
      if (!nalus.empty()) forwardH265AccessUnit(nalus, server, *fd, video);
    }
    loopStart += pictures * frame;
  }
  server.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Result<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "relayfeed: %s\n", options.error().message().c_str());
    return 2;
  }
  return run(*options);
}
