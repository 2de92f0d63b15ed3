/*
 * Parses absolute https addresses into Url: control characters, other schemes, user information,
 * bad host characters and ports outside 1..65535 are refused, and path and query are escaped for
 * the request line. resolveReference() handles Location values: absolute and scheme-relative
 * references go straight to parseUrl(); a path is merged with the base path and its dot segments
 * removed. The resulting text is then parsed again, so a redirect target passes the same checks as
 * a configured address. Errors name the address without query or fragment.
 */
#include "https/url.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace veltra::https {
namespace {

// Used when the address names no port or an empty one.
constexpr std::string_view defaultPort = "443";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// DEL counts as a control character; bytes of 0x80 and above pass here and are escaped later.
bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The scheme of an absolute reference ("https" of "https://..."), or empty.
std::string_view schemeOf(std::string_view text) {
  if (text.empty() || !isAsciiLetter(text.front())) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Bytes that may not stand bare on a request line get a %XX escape; '%' is
// left alone so escapes the caller already made pass through unchanged.
std::string escapeForRequestLine(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view unsafe = " \"<>\\^`{|}";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte of a multi-byte UTF-8 character is escaped on its own: a space becomes "%20", the
    // byte 0xC3 "%C3".
    if (byte >= 0x80 || unsafe.find(c) != std::string_view::npos) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

bool isRegisteredNameChar(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isIpv6LiteralChar(char c) {
  // Only the characters are checked, not the form of the address; '.' admits an embedded IPv4
  // part.
  return isAsciiDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f') || c == ':' || c == '.';
}

bool validPort(std::string_view port) {
  unsigned value = 0;
  // "+1" fails, "0443" gives 443, "70000" is out of range.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// Fills host, port and authority from "host[:port]" or "[v6][:port]".
// Returns the reason when the authority is not usable.
std::string parseAuthority(std::string_view authority, Url& url) {
  // An '@' anywhere in the authority is refused.
  if (authority.find('@') != std::string_view::npos) return "user information in an address is not supported";
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    // E.g. "[::1]:8443" gives host "::1" and rest ":8443".
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), isIpv6LiteralChar)) return "invalid IPv6 host";
    if (!rest.empty() && !rest.starts_with(':')) return "invalid character after IPv6 host";
  } else {
    // With no colon, substr(0, npos) takes the whole authority as host; a colon inside an
    // unbracketed host fails the character check.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!std::all_of(host.begin(), host.end(), isRegisteredNameChar)) return "invalid character in host name";
  }
  if (host.empty()) return "missing host";
  // A bare ":" gives an empty port, hence the default.
  std::string_view port = rest.empty() ? rest : rest.substr(1);
  if (!port.empty() && !validPort(port)) return "invalid port \"" + std::string(rest) + "\"";

  url.host = std::string(host);
  url.port = port.empty() ? std::string(defaultPort) : std::string(port);
  // "host:" with an empty port means the default one.
  url.authority = std::string(port.empty() ? authority.substr(0, authority.size() - rest.size()) : authority);
  return {};
}

Error parseError(std::string_view text, std::string_view reason) {
  return Error("parse \"" + std::string(withoutQuery(text)) + "\": " + std::string(reason));
}

// Precondition: `path` starts with '/'. E.g. "/a/b/../c/./" keeps a, c and a final empty segment,
// giving "/a/c/".
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailingSlash = false;
  std::string_view rest = path.substr(1);  // path starts with '/'
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == ".") {
      // A '.' or '..' as the last segment names a directory, so "/a/b/.." gives "/a/".
      trailingSlash = last;
    } else if (segment == "..") {
      // ".." at the root removes nothing: "/../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
      trailingSlash = last;
    } else {
      kept.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // The check keeps "/.." from becoming "//".
  if (trailingSlash && !out.ends_with('/')) out += '/';
  return out;
}

}  // namespace

// hasQuery keeps a '?' with an empty query, so "/p?" is sent as written.
std::string Url::target() const { return hasQuery ? path + "?" + query : path; }

std::string Url::redacted() const { return "https://" + authority + path; }

bool Url::hostIsIpAddress() const {
  if (host.find(':') != std::string::npos) return true;  // IPv6 literal
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return isAsciiDigit(c) || c == '.'; });
}

std::string_view withoutQuery(std::string_view text) { return text.substr(0, text.find_first_of("?#")); }

Result<Url> parseUrl(std::string_view text) {
  if (hasControlCharacter(text)) return parseError(text, "invalid control character in address");
  const std::string_view scheme = schemeOf(text);
  if (scheme.empty()) return parseError(text, "missing protocol scheme");
  if (!equalsIgnoringCase(scheme, "https")) {
    return parseError(text, "unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }
  std::string_view rest = text.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return parseError(text, "missing host");
  rest.remove_prefix(2);
  // The fragment is cut before the authority is split off, so nothing after '#' reaches the host
  // or port checks.
  rest = rest.substr(0, rest.find('#'));

  const auto authorityEnd = rest.find_first_of("/?");
  Url url;
  if (auto reason = parseAuthority(rest.substr(0, authorityEnd), url); !reason.empty()) {
    return parseError(text, reason);
  }
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  const auto question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  url.path = path.empty() ? "/" : escapeForRequestLine(path);
  if (question != std::string_view::npos) {
    url.hasQuery = true;
    url.query = escapeForRequestLine(rest.substr(question + 1));
  }
  return url;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  // An absolute reference stands alone and may name another host; a scheme other than https fails
  // there.
  if (!schemeOf(reference).empty()) return parseUrl(reference);
  // "//other/x" keeps the https scheme and takes the new host.
  if (reference.starts_with("//")) return parseUrl("https:" + std::string(reference));

  reference = reference.substr(0, reference.find('#'));
  const auto question = reference.find('?');
  const std::string_view refPath = reference.substr(0, question);
  std::string path;
  // An empty reference path keeps the base path and, unless it brings its own, the base query:
  // base "/a?x" with "" gives "/a?x", with "?y" gives "/a?y".
  if (refPath.empty()) {
    path = base.path;
  } else if (refPath.starts_with('/')) {
    path = removeDotSegments(refPath);
  } else {
    // Merged below the base's last '/': base "/a/b" and "c" give "/a/c".
    path = removeDotSegments(base.path.substr(0, base.path.rfind('/') + 1) + std::string(refPath));
  }
  // The base authority keeps any explicit port.
  std::string text = "https://" + base.authority + path;
  if (question != std::string_view::npos) {
    text += reference.substr(question);
  } else if (refPath.empty() && base.hasQuery) {
    text += "?" + base.query;
  }
  // The base path is already escaped; parsing again leaves '%' alone, so its escapes pass
  // unchanged while the new bytes get escaped.
  return parseUrl(text);
}

}  // namespace veltra::https
