// Absolute https addresses: parsing, redirect targets and the form of an
// address that may appear in error texts (never with its query, which can
// carry a private token).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace veltra::https {

struct Url {
  std::string host;       // name or address to connect to; IPv6 without brackets
  std::string port;       // "443" when the address names none
  std::string authority;  // host[:port] as written: the Host header
  std::string path;       // starts with '/'; bytes not allowed on a request line escaped
  std::string query;      // without the '?'; empty when there is none
  bool hasQuery = false;

  // Path and query as sent on the request line.
  std::string target() const;
  // "https://authority/path", the query left out: safe for error texts.
  std::string redacted() const;
  bool hostIsIpAddress() const;
};

// Parses an absolute https address. A fragment is dropped. Errors name the
// address without its query.
Result<Url> parseUrl(std::string_view text);

// Resolves a redirect's Location value against the address it answered.
Result<Url> resolveReference(const Url& base, std::string_view reference);

// `text` cut before its first '?' or '#': an address fit for an error text
// even when it could not be parsed.
std::string_view withoutQuery(std::string_view text);

}  // namespace veltra::https
