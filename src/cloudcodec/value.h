// Reading reply values as text, MD5 digests and random digits: the small
// helpers that the sign-in chain, discovery and the video-cloud codec share.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace veltra {

// The text of member `key` of the object `m`: empty when `m` is absent (JSON
// null or not an object) or lacks the member, a string as it stands, any
// other value in its general text form.
std::string vdStr(const json::Json& m, std::string_view key);

// The general text form of a value: numbers read as doubles in the shortest
// digits that read back ("8443", "12.5", "1e+06", "1.2345678e+07", "-0"),
// integers the program built itself in plain digits, "true"/"false", null as
// "<nil>", arrays as "[a b]", objects as "map[k:v]" in byte order of the
// keys, strings bare at every depth.
std::string generalText(const json::Json& value);

// The general text form of a decoded reply object: like generalText, except
// that an absent object (a reply that was JSON null) reads "map[]".
std::string objectText(const json::Json& m);

// MD5 (RFC 1321) of the bytes of `text` as 32 lowercase hexadecimal digits.
std::string Md5Sum(std::string_view text);

// `length` decimal digits, each drawn uniformly from the cryptographically
// strong random source; empty for a length of zero or less. Thread-safe.
std::string RandomDigits(int length);

}  // namespace veltra
