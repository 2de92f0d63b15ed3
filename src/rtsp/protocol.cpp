/*
 * Pure helpers for the RTSP server's rules: URL and SETUP path parsing, Transport negotiation and
 * interleaved channel allocation, session ids and Session header values, 90 kHz RTP clock
 * arithmetic, H.265 payload inspection and RTCP sender report bytes. parseRtspUrl yields an
 * RtspUrl whose raw path and query setupTarget splits again, and both decode paths with
 * percentDecode. chooseTransport only reads the header; allocateChannels then fits its requested
 * pair against the channels a caller marks as taken, and transportReply writes the result. No
 * function here keeps state between calls.
 */
#include "rtsp/protocol.h"

#include "base/clock.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/secure_random.h"
#include "rtsp/request_parser.h"

namespace veltra::rtsp {
namespace {

// Value of one hex digit in either case, or -1 so the caller rejects the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Int>
std::optional<Int> parseDecimal(std::string_view text) {
  Int value{};
  // Signs are refused up front; from_chars must also consume the whole text, so "12x", "" and
  // values too large for Int all give nothing.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always returns at least one part: "" gives one empty part and "a,,b" gives "a", "", "b", so
// parts[0] can always be read.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// "a-b" with b = a + 1, both channel numbers.
std::optional<ChannelPair> parseChannelPair(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parseDecimal<unsigned>(text.substr(0, dash));
  const auto second = parseDecimal<unsigned>(text.substr(dash + 1));
  // Keeping the first channel at most 254 keeps the second within a byte: "254-255" is the highest
  // pair, while "3-5", "-1" and "1-" fail.
  if (!first || !second || *first > 254 || *second != *first + 1) return std::nullopt;
  return ChannelPair{static_cast<std::uint8_t>(*first), static_cast<std::uint8_t>(*second)};
}

bool isRandomAccessOrParameterSet(unsigned nalType) {
  return (nalType >= 19 && nalType <= 21) || (nalType >= 32 && nalType <= 34);
}

// The NAL unit type is bits 1 to 6 of the first header byte.
unsigned h265NalType(std::uint8_t firstByte) { return (firstByte >> 1) & 0x3F; }

void putU32(Bytes& out, std::uint32_t value) {
  // Writes the value most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, Plus plus) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // A '%' needs two characters after it, so "%4" at the end of the text fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(high * 16 + low));
      // Together with the loop's increment, this steps over all three characters of the escape.
      i += 2;
    } else if (text[i] == '+' && plus == Plus::Blank) {
      decoded.push_back(' ');
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

Result<RtspUrl> parseRtspUrl(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  // The scheme is compared without case but kept as written in parsed.scheme.
  if (schemeEnd == std::string_view::npos || !equalsIgnoreCase(url.substr(0, schemeEnd), "rtsp")) {
    return Error("invalid URL: " + std::string(url));
  }
  RtspUrl parsed;
  parsed.scheme = url.substr(0, schemeEnd);
  std::string_view rest = url.substr(schemeEnd + 3);
  // A fragment is dropped first, so a '#' part never reaches the authority, path or query.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t authorityEnd = rest.find_first_of("/?");
  parsed.authority = rest.substr(0, authorityEnd);
  if (parsed.authority.empty()) return Error("invalid URL: missing host");
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  const std::size_t queryStart = rest.find('?');
  parsed.rawPath = rest.substr(0, queryStart);
  if (queryStart != std::string_view::npos) parsed.query = rest.substr(queryStart + 1);
  if (parsed.rawPath.empty()) parsed.rawPath = "/";
  // Only the path is decoded, with '+' kept; the query stays as written.
  auto decoded = percentDecode(parsed.rawPath);
  if (!decoded) return Error("invalid URL escape in " + std::string(url));
  parsed.path = std::move(*decoded);
  return parsed;
}

std::string describePath(std::string_view path) {
  // "/live/" gives "/live"; "/" stays because it is the only character, and "/live//" loses just
  // one slash.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

Result<SetupTarget> setupTarget(const RtspUrl& url) {
  static constexpr std::string_view trackMarker = "/trackID=";
  SetupTarget target;
  target.rawPath = url.rawPath;
  target.query = url.query;
  std::string_view trackText;
  bool hasTrack = false;
  // rfind takes the last marker: "/live/trackID=1" gives raw path "/live" and track 1.
  if (const std::size_t at = url.rawPath.rfind(trackMarker); at != std::string::npos) {
    target.rawPath = url.rawPath.substr(0, at);
    trackText = std::string_view(url.rawPath).substr(at + trackMarker.size());
    hasTrack = true;
  } else if (const std::size_t inQuery = url.query.rfind(trackMarker); inQuery != std::string::npos) {
    // Players that join "trackID=0" to a Content-Base holding a query.
    target.query = url.query.substr(0, inQuery);
    trackText = std::string_view(url.query).substr(inQuery + trackMarker.size());
    hasTrack = true;
  } else if (url.rawPath.size() > 1) {
    if (url.rawPath.back() != '/') return Error("invalid SETUP path");
    target.rawPath.pop_back();
  }
  if (hasTrack) {
    // An empty or non-numeric track, as in "/live/trackID=", fails rather than meaning the first
    // medium.
    const auto track = parseDecimal<std::size_t>(trackText);
    if (!track) return Error("invalid track id");
    target.trackId = *track;
  }
  // The path is decoded after the track part is cut off, so an escaped marker in the raw path is
  // never taken for a track.
  auto decoded = percentDecode(target.rawPath);
  if (!decoded) return Error("invalid URL escape");
  target.path = std::move(*decoded);
  return target;
}

TransportChoice chooseTransport(std::string_view transportHeader) {
  // Offers are tried in header order; one that is not RTP/AVP/TCP, is multicast or is not in play
  // mode is skipped, and the first left decides even when its channels are bad.
  for (std::string_view offer : split(transportHeader, ',')) {
    const std::vector<std::string_view> parts = split(trimBlanks(offer), ';');
    if (!equalsIgnoreCase(trimBlanks(parts[0]), "RTP/AVP/TCP")) continue;
    bool multicast = false;
    // A missing mode counts as play; when several mode parameters appear the last one decides, and
    // a quoted "PLAY" is accepted.
    bool playMode = true;
    std::optional<std::string_view> interleaved;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string_view part = trimBlanks(parts[i]);
      const std::size_t equals = part.find('=');
      const std::string_view name = part.substr(0, equals);
      // A parameter without '=' gets an empty value, so a bare "interleaved" fails
      // parseChannelPair and gives BadChannels.
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
      if (equalsIgnoreCase(name, "multicast")) multicast = true;
      if (equalsIgnoreCase(name, "mode")) playMode = equalsIgnoreCase(unquote(value), "PLAY");
      if (equalsIgnoreCase(name, "interleaved")) interleaved = value;
    }
    if (multicast || !playMode) continue;
    TransportChoice choice;
    choice.outcome = TransportChoice::Outcome::Chosen;
    if (interleaved) {
      choice.requested = parseChannelPair(*interleaved);
      if (!choice.requested) choice.outcome = TransportChoice::Outcome::BadChannels;
    }
    return choice;
  }
  // The default: outcome Unsupported with no requested pair, also for an empty header.
  return TransportChoice{};
}

std::optional<ChannelPair> allocateChannels(const std::optional<ChannelPair>& requested,
                                            const ChannelsInUse& inUse) {
  if (requested) {
    // parseChannelPair caps a requested pair at 254-255, so both indexes lie inside the 256-bit
    // set.
    if (inUse[requested->first] || inUse[requested->second]) return std::nullopt;
    return requested;
  }
  // Only even-odd pairs are tried, from 0-1 up to 254-255: with 0 and 1 taken and 2 and 3 free it
  // returns 2-3, and an odd-even pair such as 1-2 is never chosen.
  for (unsigned channel = 0; channel + 1 < inUse.size(); channel += 2) {
    if (!inUse[channel] && !inUse[channel + 1]) {
      return ChannelPair{static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(channel + 1)};
    }
  }
  return std::nullopt;
}

std::string transportReply(ChannelPair channels, std::uint32_t ssrc) {
  char text[80];
  // The longest text, with channels 255-255 and an eight-digit ssrc, needs 54 bytes with its
  // terminator, so 80 is enough; the ssrc is written zero-padded in uppercase hex.
  std::snprintf(text, sizeof text, "RTP/AVP/TCP;unicast;interleaved=%u-%u;ssrc=%08X",
                unsigned{channels.first}, unsigned{channels.second}, ssrc);
  return text;
}

std::string newSessionId() {
  std::uint8_t uuid[16];
  secureRandomBytes(uuid);
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  // Each byte becomes two hex digits, high nibble first.
  for (std::uint8_t byte : uuid) {
    id.push_back(digits[byte >> 4]);
    id.push_back(digits[byte & 0x0F]);
  }
  return id;
}

std::string sessionHeaderValue(std::string_view id, std::chrono::milliseconds idleTimeout) {
  // 60000 ms gives timeout=55; anything under 6 s falls below 1 and is raised to 1, so 3000 ms
  // also gives 1. Sub-second parts are truncated before the 5 is taken off.
  const long long seconds =
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(idleTimeout).count() - 5);
  std::string value(id);
  value += ";timeout=";
  value += std::to_string(seconds);
  return value;
}

std::string_view sessionIdOf(std::string_view headerValue) {
  // The text before the first ';', trimmed; a value without ';' is returned whole.
  return trimBlanks(headerValue.substr(0, headerValue.find(';')));
}

std::uint32_t advanceRtpTime(std::uint32_t timestamp, std::chrono::nanoseconds elapsed) {
  // Whole seconds and the rest apart, so days of elapsed time cannot overflow.
  const long long nanos = elapsed.count();
  // For 1.5 s: 1 times 90000, plus 500000000 times 90000 divided by 10^9, which is 45000, gives
  // 135000 ticks. The remainder product stays below 9 times 10^13.
  const long long ticks = nanos / 1'000'000'000 * rtpClockRate + nanos % 1'000'000'000 * rtpClockRate / 1'000'000'000;
  // Going through uint64 and back to 32 bits keeps the sum modulo 2^32.
  return static_cast<std::uint32_t>(timestamp + static_cast<std::uint64_t>(ticks));
}

std::uint32_t rtpInfoTime(std::uint32_t lastTimestamp, std::chrono::system_clock::time_point lastNtp,
                          std::chrono::system_clock::time_point now) {
  // A tenth of a second is 9000 ticks at 90 kHz, taken off after the advance, also modulo 2^32.
  return advanceRtpTime(lastTimestamp, now - lastNtp) - rtpClockRate / 10;
}

namespace {

// True when one of the NAL units that begin in `payload` (alone, inside an
// aggregation packet, or as the first fragment of a fragmented unit) has a
// type for which `wanted` holds.
template <class Predicate>
bool h265PayloadBeginsUnit(ByteSpan payload, Predicate wanted) {
  // Fewer than two bytes cannot hold the payload header.
  if (payload.size() < 2) return false;
  const unsigned type = h265NalType(payload[0]);
  if (type == 48) {  // aggregation packet: look at every unit
    // Units start after the two-byte payload header, each preceded by a two-byte big-endian
    // length.
    std::size_t at = 2;
    while (at + 2 <= payload.size()) {
      const std::size_t length = (std::size_t{payload[at]} << 8) | payload[at + 1];
      at += 2;
      // A zero length or a unit running past the end stops the walk with false; a wanted unit
      // before it has already returned true.
      if (length == 0 || at + length > payload.size()) return false;
      if (wanted(h265NalType(payload[at]))) return true;
      at += length;
    }
    return false;
  }
  if (type == 49) {  // fragmentation unit: only the first fragment starts a unit
    if (payload.size() < 3) return false;
    // Byte 2 is the fragment header: its top bit marks the first fragment and its low six bits
    // hold the carried unit's type.
    const bool start = (payload[2] & 0x80) != 0;
    return start && wanted(payload[2] & 0x3Fu);
  }
  return wanted(type);
}

}  // namespace

bool h265PtsEqualsDts(ByteSpan payload) {
  return h265PayloadBeginsUnit(payload, isRandomAccessOrParameterSet);
}

bool h265StartsDecoding(ByteSpan payload) {
  constexpr unsigned vpsType = 32;
  if (payload.size() < 2) return false;
  unsigned first = h265NalType(payload[0]);
  if (first == 48) {  // aggregation packet: its first unit
    // The first unit's header is byte 4, after the payload header and that unit's two-byte length.
    if (payload.size() < 5) return false;
    first = h265NalType(payload[4]);
  } else if (first == 49) {  // fragmentation unit: a first fragment only
    if (payload.size() < 3 || (payload[2] & 0x80) == 0) return false;
    first = payload[2] & 0x3Fu;
  }
  return first == vpsType || (first >= 16 && first <= 23);
}

Bytes buildSenderReport(std::uint32_t ssrc, std::chrono::system_clock::time_point ntp,
                        std::uint32_t rtpTime, std::uint32_t packetCount, std::uint32_t octetCount) {
  constexpr std::uint64_t secondsFrom1900To1970 = 2208988800ULL;
  // The time since 1970 in nanoseconds is split into whole seconds, moved to the 1900 epoch, and a
  // 32-bit binary fraction of a second.
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(ntp.time_since_epoch()).count();
  const std::uint64_t seconds = static_cast<std::uint64_t>(sinceEpoch / 1'000'000'000) + secondsFrom1900To1970;
  // The remainder is below 10^9, so shifting it by 32 stays below 2^62; half a second gives 2^31.
  const std::uint64_t fraction = (static_cast<std::uint64_t>(sinceEpoch % 1'000'000'000) << 32) / 1'000'000'000;
  // Six 32-bit fields follow this 4-byte header, for 28 bytes in all, which the reserve matches.
  Bytes report{0x80, 200, 0x00, 0x06};  // V=2, no reception blocks, length 6 words
  report.reserve(28);
  putU32(report, ssrc);
  putU32(report, static_cast<std::uint32_t>(seconds));
  putU32(report, static_cast<std::uint32_t>(fraction));
  putU32(report, rtpTime);
  putU32(report, packetCount);
  putU32(report, octetCount);
  return report;
}

// Formats the current local time; the trailing blank separates it from the message that follows.
std::string stderrTimePrefix() { return localTimeText("%Y/%m/%d %H:%M:%S "); }

}  // namespace veltra::rtsp
