// JSON reading and writing with the program's own rules.
//
// Reading: exactly one value surrounded only by white space; a UTF-8
// byte-order mark is a syntax error; bytes that are not valid UTF-8 become
// U+FFFD; every number is held as a double; of two members with the same
// name the later one wins. The JSON literal null stands for an absent object.
//
// Writing: compact (no white space), object members in ascending byte order
// of their names at every level, and the string escaping below.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veltra::json {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects that parse() accepts. Real
// documents (cloud replies, relay headers, the two files) nest a handful of
// levels. The bound keeps every recursive walk over a parsed value (number
// conversion, writing, copying, comparing) within a few KiB of stack, so
// that a hostile document cannot overflow the stack of the task reading it.
inline constexpr std::size_t maxNestingDepth = 128;

// Parses `text`. Numbers come back as doubles (number_float), so only values
// the program builds itself hold integers. Text that nests deeper than
// maxNestingDepth fails with "json: nesting too deep".
Result<Json> parse(std::string_view text);

// Appends `text` as a quoted JSON string: '"' and '\' escaped with '\';
// \b \f \n \r \t; other control characters, '<', '>' and '&' as \u00XX
// (lowercase hex); U+2028 and U+2029 as \u2028, \u2029; every byte that is not
// part of valid UTF-8 as \ufffd; everything else as its UTF-8 bytes.
void appendQuoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Compact JSON text of `value`, members in byte order of their names.
// Integers are written as plain decimal digits.
std::string writeCompact(const Json& value);

}  // namespace veltra::json
