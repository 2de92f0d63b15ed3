// The video cloud's escape form ("%XX" and "%uXXXX"), on code points.
//
// jsEscape reads its input as UTF-8 (an invalid byte counts as U+FFFD) and
// writes pure ASCII: the 69 safe characters A-Z a-z 0-9 @ * _ + - . / stay,
// other code points up to U+00FF become "%XX", the rest "%uXXXX" with four or
// more upper-case digits (never surrogate pairs).
//
// jsUnescape accepts any bytes and never fails. It decodes in two passes:
// first every "%uXXXX" (always restarting the search from the start of the
// text, so "%u0025u0041" gives "A"), then every "%XX" as a single byte. Both
// read their digits leniently (leading white space, a sign, and as many hex
// digits as the window holds), so malformed escapes decode rather than fail.
// The result need not be valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace veltra {

std::string jsEscape(std::string_view text);
std::string jsUnescape(std::string_view text);

}  // namespace veltra
