// HTTP Digest authentication (RFC 7616 with MD5, RFC 2617 with and without
// qop=auth) as RTSP players speak it. No sockets here: header values and
// times in, verdicts and header values out.
//
// Nonces need no table. Each one carries its own expiry, a random part and a
// MAC made with this server's key, so it can be checked by itself, and no
// one else (an earlier run of this server included) can make one we accept.
// Only MD5(user:realm:password) is kept, never the password itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::rtsp {

struct Credentials {
  std::string user;
  std::string password;
};

// The protection space players are challenged for.
inline constexpr std::string_view digestRealm = "veltra-rtsp";

enum class DigestVerdict {
  Accepted,  // valid credentials, made for this request
  Missing,   // no Digest credentials at all
  Stale,     // the right password, but with a nonce that expired or is not ours
  Refused,   // wrong credentials, or credentials made for another request
};

class DigestAuth {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::array<std::uint8_t, 32>;

  DigestAuth(const Credentials& credentials, std::chrono::seconds nonceLifetime, const Key& key);

  static Key randomKey();

  // A WWW-Authenticate value with a fresh nonce that is good until
  // now + the nonce lifetime. `stale`: tells the player that its password
  // was right and only the nonce must be renewed.
  std::string challenge(Clock::time_point now, bool stale = false) const;

  // Checks the Authorization values of a request: the first Digest one
  // counts. `url` is the request's URL, which the credentials must name.
  DigestVerdict check(std::string_view method, std::string_view url,
                      const std::vector<std::string_view>& authorizations, Clock::time_point now) const;

 private:
  std::string makeNonce(Clock::time_point expiry) const;
  bool nonceIsCurrent(std::string_view nonce, Clock::time_point now) const;
  std::string nonceMac(std::string_view signedPart) const;
  DigestVerdict checkParameters(std::string_view method, std::string_view url,
                                const std::map<std::string, std::string>& parameters, Clock::time_point now) const;

  std::string userHash_;  // SHA-256 of the user name, compared in constant time
  std::string ha1_;       // MD5(user:realm:password), lowercase hex
  std::chrono::seconds nonceLifetime_;
  Key key_;
};

// The parameters of a "Digest" credentials value (RFC 7235 auth-params),
// names in lowercase and quoted strings unescaped; nothing when the value
// is not Digest, is malformed or names a parameter twice.
std::optional<std::map<std::string, std::string>> parseDigestCredentials(std::string_view value);

}  // namespace veltra::rtsp
