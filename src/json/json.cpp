#include "json/json.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace veltra::json {
namespace {

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; the rest is
// the reader's description of the fault.
std::string describe(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

void numbersToDoubles(Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      value = static_cast<double>(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      value = static_cast<double>(value.get<std::uint64_t>());
      break;
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto& element : value) numbersToDoubles(element);
      break;
    default:
      break;
  }
}

void appendDouble(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(number);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto result = exponent ? std::to_chars(buffer, buffer + sizeof buffer, number,
                                         std::chars_format::scientific)
                         : std::to_chars(buffer, buffer + sizeof buffer, number,
                                         std::chars_format::fixed);
  out.append(buffer, result.ptr);
}

void write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      appendDouble(out, value.get<double>());
      break;
    case Json::value_t::string:
      appendQuoted(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write(out, element);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      // The object's map is ordered by std::string comparison, which is
      // byte order (char_traits<char> compares as unsigned char).
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, name);
        out.push_back(':');
        write(out, member);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      out += "null";
      break;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the "\uXXXX" escape at `text[at]`, or -1.
int unicodeEscapeAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Rewrites what the underlying reader gets wrong, without changing what the
// text means: a surrogate escape that is not part of a pair becomes
// "\ufffd" (the reader would refuse it), and the number -0 becomes -0.0
// (the reader would read it as the integer 0 and lose its sign).
std::string normalizeForReader(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        const int unit = unicodeEscapeAt(text, at);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high) {
          const int next = unicodeEscapeAt(text, at + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            out.append(text.substr(at, 12));
            at += 11;
          } else {
            out += "\\ufffd";
            at += 5;
          }
          continue;
        }
        if (low) {
          out += "\\ufffd";
          at += 5;
          continue;
        }
        if (at + 1 < text.size()) out.push_back(text[at++]);
      }
      out.push_back(text[at]);
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' && at + 1 < text.size() && text[at + 1] == '0') {
      const char after = at + 2 < text.size() ? text[at + 2] : ' ';
      if (after != '.' && after != 'e' && after != 'E' && (after < '0' || after > '9')) {
        out += "-0.0";
        ++at;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Whether `text` holds more than maxNestingDepth open arrays and objects at
// some point, counting brackets outside strings only. As long as the reader
// has not failed it sees strings exactly where this scan does, so the depth
// counted here bounds the depth of any value the reader builds.
bool nestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '\\') {
        ++at;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxNestingDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error("parse error at line 1, column 1: syntax error while parsing value - "
                 "invalid literal; last read: byte-order mark");
  }
  const std::string readerText = normalizeForReader(utf8::sanitize(text));
  // The reader itself would cope, but the value it builds is walked
  // recursively from here on (numbersToDoubles first).
  if (nestsTooDeep(readerText)) return Error("json: nesting too deep");
  try {
    Json value = Json::parse(readerText);
    numbersToDoubles(value);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return Error(describe(e));
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decodeAt(text, pos);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.codePoint == 0x2028 || d.codePoint == 0x2029) {
      out += d.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (d.length > 1) {
      out.append(text.substr(pos, d.length));
    } else {
      const char c = text[pos];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
            out.push_back(hex[static_cast<unsigned char>(c) & 0xF]);
          } else {
            out.push_back(c);
          }
      }
    }
    pos += d.length;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string writeCompact(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace veltra::json
