// The two configuration files of the working directory: config.json (Config)
// and video.json (the camera list).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace veltra {

struct Config {
  std::string Host;    // "host": RTSP listen port, ":25678" or "25678"; empty means 554
  std::string Mobile;  // "mobile"
  std::string Token;   // "token": the online token; empty means no discovery
  // Optional, absent from the default file:
  std::string RtspUser;      // "rtspUser": with rtspPassword, players must authenticate
  std::string RtspPassword;  // "rtspPassword"
  bool InstantStart = false; // "instantStart": a new player gets the current pictures at once
};

struct Video {
  std::string Name;         // "name"
  std::string WsHost;       // "wsHost": host of the live endpoint, may name a port
  std::string DeviceId;     // "deviceId": RTSP path and registry key
  std::string ChannelNo;    // "channelNo"
  std::string ShareId;      // "shareId"
  std::string Token;        // "token": the video cloud token
  std::string RelayServer;  // "relayServer": host:port

  friend bool operator==(const Video&, const Video&) = default;
};

struct LoadedConfig {
  Config config;
  std::vector<Video> videos;
};

// The text written as config.json when there is none (673 bytes).
std::string defaultConfig();

// Reads config.json and video.json from the working directory. Ends the
// process itself: a missing config.json is created with defaultConfig()
// (status 0, or 1 when that fails); an unreadable or invalid one prints
// "read config.json failed: ..." (status 1). A missing, unreadable or invalid
// video.json gives an empty list without a word.
LoadedConfig GetConfig();

// Writes `videos` to video.json (mode 0600, also when the file existed with a
// wider one; two-blank indentation). Failures are ignored.
void SaveVideoConfig(const std::vector<Video>& videos);

// The parts of the above, for tests.
//
// Keys match record members exactly or else ignoring letter case; an exact
// match wins, and of two matches of the same kind the later one. Null and
// missing members stay empty (false). A member of another JSON type is a type
// fault: it stays empty and the first fault is parseConfigText's error (a
// video entry just keeps that member empty).
Result<Config> parseConfigText(std::string_view text);
std::vector<Video> parseVideoListText(std::string_view text);
std::string videoListText(const std::vector<Video>& videos);
Status writeVideoFile(const char* path, const std::vector<Video>& videos);

}  // namespace veltra
