// The RTSP server's rules as pure functions: request URLs and paths,
// transport negotiation, session ids and headers, RTP-Info and RTCP sender
// reports. No sockets here.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"

namespace veltra::rtsp {

// --- URLs and paths -------------------------------------------------------

struct RtspUrl {
  std::string scheme;     // as written, e.g. "rtsp"
  std::string authority;  // host and port as written
  std::string rawPath;    // as written, "/" when empty
  std::string path;       // rawPath percent-decoded once
  std::string query;      // after "?", as written
};

// An absolute rtsp:// URL. Fails on another scheme, a missing host or an
// invalid percent escape in the path.
Result<RtspUrl> parseRtspUrl(std::string_view url);

// "%XX" decoded (either case); "+" kept, or turned into a blank as in a query
// component. Nothing for a "%" without two hex digits.
enum class Plus { Kept, Blank };
std::optional<std::string> percentDecode(std::string_view text, Plus plus = Plus::Kept);

// The handler's path for a DESCRIBE: one trailing "/" removed from a path
// longer than one character.
std::string describePath(std::string_view path);

struct SetupTarget {
  std::string path;      // decoded, for the handler
  std::string rawPath;   // as written, for RTP-Info
  std::string query;
  std::optional<std::size_t> trackId;  // absent: the stream's first medium
};

// The handler's path for a SETUP: the part from "/trackID=" on removed (also
// when the player put it after a query); without it the path must end in "/",
// which is removed, or be the root. Fails otherwise (400).
Result<SetupTarget> setupTarget(const RtspUrl& url);

// --- Transports -----------------------------------------------------------

using ChannelPair = std::pair<std::uint8_t, std::uint8_t>;
using ChannelsInUse = std::bitset<256>;

struct TransportChoice {
  enum class Outcome { Chosen, Unsupported, BadChannels };
  Outcome outcome = Outcome::Unsupported;
  std::optional<ChannelPair> requested;  // the player's interleaved pair, if named
};

// Tries the offered transports in order; only RTP/AVP/TCP unicast
// interleaved in play mode is supported. The first supported offer decides;
// its interleaved pair, when given, must be two consecutive channels.
TransportChoice chooseTransport(std::string_view transportHeader);

// The requested pair when free, else the lowest free even pair; nothing
// when the requested pair is taken or no pair is free.
std::optional<ChannelPair> allocateChannels(const std::optional<ChannelPair>& requested,
                                            const ChannelsInUse& inUse);

// "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=0A1B2C3D"
std::string transportReply(ChannelPair channels, std::uint32_t ssrc);

// --- Sessions -------------------------------------------------------------

// 32 lowercase hex digits: a random (version 4) UUID without its dashes.
std::string newSessionId();

// "<id>;timeout=<idle time-out less 5 s, in seconds, at least 1>"
std::string sessionHeaderValue(std::string_view id, std::chrono::milliseconds idleTimeout);

// The id part of a Session header ("<id>;timeout=..." gives "<id>").
std::string_view sessionIdOf(std::string_view headerValue);

// --- RTP timing -----------------------------------------------------------

inline constexpr std::uint32_t rtpClockRate = 90000;

// `timestamp` advanced by `elapsed` in 90 kHz ticks (modulo 2^32; a negative
// elapsed time moves it back).
std::uint32_t advanceRtpTime(std::uint32_t timestamp, std::chrono::nanoseconds elapsed);

// The rtptime of RTP-Info: the last packet's timestamp advanced by the time
// since its NTP time, less a tenth of a second.
std::uint32_t rtpInfoTime(std::uint32_t lastTimestamp, std::chrono::system_clock::time_point lastNtp,
                          std::chrono::system_clock::time_point now);

// True for an H.265 RTP payload whose presentation time equals its decoding
// time: it carries a VPS, SPS or PPS or starts an IDR or CRA picture, alone,
// in an aggregation packet or as a first fragment.
bool h265PtsEqualsDts(ByteSpan payload);

// True for an H.265 RTP payload that a player joining the stream can start
// decoding from: its first unit (alone, the first of an aggregation packet,
// or begun by a first fragment) is a VPS or a random-access picture (NAL
// unit types 16 to 23). A VPS further inside an aggregation packet follows
// units of an earlier picture, which a joining player cannot decode.
bool h265StartsDecoding(ByteSpan payload);

// A 28-byte RTCP sender report.
Bytes buildSenderReport(std::uint32_t ssrc, std::chrono::system_clock::time_point ntp,
                        std::uint32_t rtpTime, std::uint32_t packetCount, std::uint32_t octetCount);

// "YYYY/MM/DD hh:mm:ss " in local time, the prefix of the server's own lines
// on standard error.
std::string stderrTimePrefix();

}  // namespace veltra::rtsp
