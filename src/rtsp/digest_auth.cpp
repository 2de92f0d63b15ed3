/*
 * Checks Digest credentials without keeping any per-player state. parseDigestCredentials splits an
 * Authorization value into parameters with lowercase names; check picks the first Digest value;
 * checkParameters recomputes the expected MD5 response from the stored ha1_, the method and the
 * uri, and judges the nonce only after that. makeNonce and nonceIsCurrent both go through nonceMac
 * with the key given at construction, so a nonce is checked from its own text alone.
 */
#include "rtsp/digest_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "base/bytes.h"
#include "base/secure_random.h"
#include "rtsp/request_parser.h"

namespace veltra::rtsp {
namespace {

constexpr std::string_view digestScheme = "Digest";
// A nonce: expiry (16 hex digits: milliseconds of the steady clock), random
// part (16), MAC of those two (32).
constexpr std::size_t nonceSignedSize = 32;
// 32 hex characters of expiry and random part plus 32 of MAC: 64 in all.
constexpr std::size_t nonceSize = nonceSignedSize + 32;

// Each byte becomes two lowercase digits, e.g. 0xA7 gives "a7"; expected responses are built this
// way, so player responses are lowercased before comparing.
std::string hexOf(ByteSpan bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

// Raw digest bytes, not hex: only ever compared with another digest of the same length.
std::string sha256(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads every byte wherever the first difference is; only a size difference ends
  // the comparison early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // ASCII only; other bytes are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// RFC 7230 tchar.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void skipBlanks(std::string_view& text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
}

std::string_view takeToken(std::string_view& text) {
  // May return an empty token and leave `text` unchanged; callers treat that as malformed.
  std::size_t length = 0;
  while (length < text.size() && isTokenChar(text[length])) ++length;
  const std::string_view token = text.substr(0, length);
  text.remove_prefix(length);
  return token;
}

// A quoted-string at the start of `text` (which begins with '"'), unescaped.
std::optional<std::string> takeQuoted(std::string_view& text) {
  std::string value;
  // Starts at 1 to skip the opening quote. A backslash makes the next character literal, so a\"b
  // yields a"b.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (text[i] == '\\') {
      // A backslash as the last character leaves nothing to escape: malformed.
      if (++i == text.size()) return std::nullopt;
    }
    value += text[i];
  }
  return std::nullopt;  // unterminated
}

// The credentials' scheme: the token before the first blank.
bool hasDigestScheme(std::string_view value) {
  // With no blank, `end` is npos and the whole value is the scheme, so a bare "Digest" passes here
  // and is refused by the size check in parseDigestCredentials.
  const std::size_t end = value.find_first_of(" \t");
  return equalsIgnoreCase(value.substr(0, end), digestScheme);
}

std::string md5Hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
  return hexOf(ByteSpan(digest.data(), length));
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseDigestCredentials(std::string_view value) {
  value = trimBlanks(value);
  if (!hasDigestScheme(value) || value.size() == digestScheme.size()) return std::nullopt;
  // Starts at the blank after the scheme; "Digestx" was already refused by hasDigestScheme.
  std::string_view rest = value.substr(digestScheme.size());
  std::map<std::string, std::string> parameters;
  for (;;) {
    // Empty list elements are allowed: "a=1, , b=2".
    while (!rest.empty() && (isBlank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::string_view name = takeToken(rest);
    skipBlanks(rest);
    // Each element must be a token name, optional blanks, then '='.
    if (name.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    skipBlanks(rest);
    std::optional<std::string> parameter;
    if (!rest.empty() && rest.front() == '"') {
      parameter = takeQuoted(rest);
    } else if (const std::string_view token = takeToken(rest); !token.empty()) {
      parameter = std::string(token);
    }
    skipBlanks(rest);
    // After a value only a comma or the end may follow, so "a=1 b=2" is refused.
    if (!parameter || (!rest.empty() && rest.front() != ',')) return std::nullopt;
    // Names are compared after lowercasing, so "nonce" and "Nonce" together are a duplicate and
    // refuse the value.
    if (!parameters.emplace(lowercase(name), std::move(*parameter)).second) return std::nullopt;
  }
  // "Digest , ," has only empty elements and is refused.
  if (parameters.empty()) return std::nullopt;
  return parameters;
}

// The hashes are computed once here, so each check hashes only the per-request parts.
DigestAuth::DigestAuth(const Credentials& credentials, std::chrono::seconds nonceLifetime, const Key& key)
    : userHash_(sha256(credentials.user)),
      ha1_(md5Hex(credentials.user + ":" + std::string(digestRealm) + ":" + credentials.password)),
      nonceLifetime_(nonceLifetime),
      key_(key) {}

DigestAuth::Key DigestAuth::randomKey() {
  Key key{};
  secureRandomBytes(key);
  return key;
}

std::string DigestAuth::challenge(Clock::time_point now, bool stale) const {
  std::string value = "Digest realm=\"" + std::string(digestRealm) + "\", nonce=\"" +
                      makeNonce(now + nonceLifetime_) + "\", algorithm=MD5, qop=\"auth\"";
  if (stale) value += ", stale=TRUE";
  return value;
}

DigestVerdict DigestAuth::check(std::string_view method, std::string_view url,
                                const std::vector<std::string_view>& authorizations, Clock::time_point now) const {
  // Only the first Digest value decides: a malformed one refuses the request even if a later one
  // would pass.
  for (const std::string_view value : authorizations) {
    // Basic and other schemes are never accepted, whatever they carry.
    if (!hasDigestScheme(trimBlanks(value))) continue;
    const auto parameters = parseDigestCredentials(value);
    if (!parameters) return DigestVerdict::Refused;
    return checkParameters(method, url, *parameters, now);
  }
  return DigestVerdict::Missing;
}

// The response is checked before the nonce: a right response with a nonce
// that is not (or no longer) good proves the password all the same, and the
// player may retry with a fresh nonce without asking its user.
DigestVerdict DigestAuth::checkParameters(std::string_view method, std::string_view url,
                                          const std::map<std::string, std::string>& parameters,
                                          Clock::time_point now) const {
  const auto get = [&](const char* name) -> const std::string* {
    const auto found = parameters.find(name);
    return found == parameters.end() ? nullptr : &found->second;
  };
  const std::string* user = get("username");
  const std::string* realm = get("realm");
  const std::string* nonce = get("nonce");
  const std::string* uri = get("uri");
  const std::string* response = get("response");
  if (!user || !realm || !nonce || !uri || !response) return DigestVerdict::Refused;
  // An absent algorithm means MD5; "md5" in any case is accepted.
  if (const std::string* algorithm = get("algorithm"); algorithm && !equalsIgnoreCase(*algorithm, "MD5")) {
    return DigestVerdict::Refused;
  }
  // HA2 uses the uri from the credentials, which must equal the request URL below.
  const std::string ha2 = md5Hex(std::string(method) + ":" + *uri);
  std::string expected;
  // With qop the response also covers nc and cnonce (RFC 2617 form); without it, only the nonce
  // and HA2.
  if (const std::string* qop = get("qop")) {
    const std::string* count = get("nc");
    const std::string* clientNonce = get("cnonce");
    if (!equalsIgnoreCase(*qop, "auth") || !count || !clientNonce) return DigestVerdict::Refused;
    expected = md5Hex(ha1_ + ":" + *nonce + ":" + *count + ":" + *clientNonce + ":" + *qop + ":" + ha2);
  } else {
    expected = md5Hex(ha1_ + ":" + *nonce + ":" + ha2);
  }
  // Both compared whatever the other gives, so the time taken tells nothing.
  const bool userMatches = constantTimeEqual(sha256(*user), userHash_);
  const bool responseMatches = constantTimeEqual(lowercase(*response), expected);
  // Realm and uri must match exactly, case included.
  if (*realm != digestRealm || *uri != url || !userMatches || !responseMatches) return DigestVerdict::Refused;
  // Reached only with the right password, so a wrong password with an old nonce is Refused, not
  // Stale.
  return nonceIsCurrent(*nonce, now) ? DigestVerdict::Accepted : DigestVerdict::Stale;
}

std::string DigestAuth::makeNonce(Clock::time_point expiry) const {
  const auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count());
  std::array<std::uint8_t, 16> signedBytes{};
  // Big-endian, so the hex text reads as the number: 0x1234 gives "0000000000001234".
  for (std::size_t i = 0; i < 8; ++i) signedBytes[i] = static_cast<std::uint8_t>(millis >> (56 - 8 * i));
  // The other 8 bytes are random, so two nonces with the same expiry still differ.
  secureRandomBytes(std::span(signedBytes).subspan(8));
  const std::string signedPart = hexOf(signedBytes);
  return signedPart + nonceMac(signedPart);
}

bool DigestAuth::nonceIsCurrent(std::string_view nonce, Clock::time_point now) const {
  // A nonce of the wrong length is not current, which turns a right password into Stale.
  if (nonce.size() != nonceSize) return false;
  const std::string_view signedPart = nonce.substr(0, nonceSignedSize);
  // The MAC is checked first, so the expiry parsed next is one that makeNonce wrote.
  if (!constantTimeEqual(nonce.substr(nonceSignedSize), nonceMac(signedPart))) return false;
  std::uint64_t millis = 0;
  const std::string_view expiry = signedPart.substr(0, 16);
  std::from_chars(expiry.data(), expiry.data() + expiry.size(), millis, 16);
  // Current only strictly before its expiry.
  return now < Clock::time_point(std::chrono::milliseconds(millis));
}

// The first 16 bytes of HMAC-SHA256, in hex.
std::string DigestAuth::nonceMac(std::string_view signedPart) const {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned length = 0;
  // The MAC covers the hex text of the signed part, exactly as sent in the nonce.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(signedPart.data()),
       signedPart.size(), mac.data(), &length);
  // 16 of the 32 HMAC bytes, giving 32 hex characters.
  return hexOf(ByteSpan(mac.data(), 16));
}

}  // namespace veltra::rtsp
