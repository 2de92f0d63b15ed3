// The scrambled parameter form in which every message to and from the video
// cloud travels: a random ten-character prefix, then the standard Base64 of
// the message after a half swap (by code points) and jsEscape. No key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltra {

// Scrambles `plaintext`. Never fails; safe to call from many threads at once.
std::string EncryptParam(std::string_view plaintext);

// Unscrambles `encrypted`; the empty text when it cannot be taken apart (empty,
// shorter than the prefix, or not padded Base64 after it). Always valid UTF-8.
std::string DecryptParam(std::string_view encrypted);

namespace detail {
// EncryptParam with the prefix made from the given eleven-digit number
// instead of a random one, so a test can reproduce an exact text.
std::string encryptParamWithPrefixNumber(std::string_view plaintext, std::uint64_t prefixNumber);
}  // namespace detail

}  // namespace veltra
