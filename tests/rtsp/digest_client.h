// The player's side of HTTP Digest with MD5 (RFC 7616), written for tests
// independently of the server's code: reads a WWW-Authenticate challenge,
// makes Authorization values, and a raw player that answers challenges.
#pragma once


#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "rtsp/test_player.h"
#include "support/md5_hex.h"

namespace veltra::testing {

inline std::string md5Of(const std::string& text) { return testsupport::md5Hex(text.data(), text.size()); }

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  bool offersQop = false;  // qop="auth"
  bool stale = false;
};

// Nothing unless the value is a Digest challenge with a realm and a nonce.
inline std::optional<DigestChallenge> parseChallenge(const std::string& value) {
  std::smatch realm, nonce;
  if (!std::regex_search(value, std::regex("^Digest ")) ||
      !std::regex_search(value, realm, std::regex(R"re(realm="([^"]*)")re")) ||
      !std::regex_search(value, nonce, std::regex(R"re(nonce="([^"]*)")re"))) {
    return std::nullopt;
  }
  return DigestChallenge{realm[1], nonce[1], std::regex_search(value, std::regex(R"(qop="auth")")),
                         std::regex_search(value, std::regex("stale=TRUE", std::regex::icase))};
}

struct DigestAnswer {
  std::string user;
  std::string password;
  std::string method;
  std::string uri;
  bool withQop = true;  // qop=auth with nc and cnonce, else the RFC 2069 form
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";
};

inline std::string authorization(const DigestChallenge& challenge, const DigestAnswer& answer) {
  const std::string ha1 = md5Of(answer.user + ":" + challenge.realm + ":" + answer.password);
  const std::string ha2 = md5Of(answer.method + ":" + answer.uri);
  std::string value = "Digest username=\"" + answer.user + "\", realm=\"" + challenge.realm + "\", nonce=\"" +
                      challenge.nonce + "\", uri=\"" + answer.uri + "\", ";
  if (answer.withQop) {
    const std::string response =
        md5Of(ha1 + ":" + challenge.nonce + ":" + answer.nc + ":" + answer.cnonce + ":auth:" + ha2);
    return value + "response=\"" + response + "\", algorithm=MD5, qop=auth, nc=" + answer.nc + ", cnonce=\"" +
           answer.cnonce + "\"";
  }
  return value + "response=\"" + md5Of(ha1 + ":" + challenge.nonce + ":" + ha2) + "\"";
}

// A raw player that answers the server's challenges: the first request goes
// out without credentials, and every one after the 401 carries them, made
// for its own method and URL.
class DigestPlayer {
 public:
  DigestPlayer(std::uint16_t port, std::string user, std::string password, bool withQop = true)
      : DigestPlayer(std::make_unique<TestPlayer>(port), std::move(user), std::move(password), withQop) {}
  // Over a player already connected (through a tunnel, say).
  DigestPlayer(std::unique_ptr<TestPlayer> connected, std::string user, std::string password, bool withQop = true)
      : connected_(std::move(connected)),
        player(*connected_),
        user_(std::move(user)),
        password_(std::move(password)),
        withQop_(withQop) {}

  RtspReply request(const std::string& method, const std::string& url,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!challenge) {
      const RtspReply first = player.request(method, url, headers);
      if (first.status != 401) return first;
      challenge = parseChallenge(first.header("WWW-Authenticate"));
      if (!challenge) return first;
    }
    headers.emplace_back("Authorization", authorizationFor(method, url));
    return player.request(method, url, headers);
  }

  // The next request's credentials (nc counts up).
  std::string authorizationFor(const std::string& method, const std::string& url) {
    DigestAnswer answer{user_, password_, method, url, withQop_};
    char count[9];
    std::snprintf(count, sizeof count, "%08x", ++requests_);
    answer.nc = count;
    return authorization(*challenge, answer);
  }

 private:
  std::unique_ptr<TestPlayer> connected_;  // before `player`, which refers to it

 public:
  TestPlayer& player;
  std::optional<DigestChallenge> challenge;

 private:
  std::string user_;
  std::string password_;
  bool withQop_;
  unsigned requests_ = 0;
};

}  // namespace veltra::testing
