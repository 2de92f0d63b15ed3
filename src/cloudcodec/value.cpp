#include "cloudcodec/value.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/secure_random.h"

namespace veltra {
namespace {

void appendGeneral(std::string& out, const json::Json& value);

// Shortest round-trip digits; plain notation while the decimal exponent of
// the first significant digit lies in -4..5, exponent notation ("1e+06",
// "1.5e-07", at least two exponent digits) outside it.
void appendDouble(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buffer[64];
  const auto scientific = std::to_chars(buffer, buffer + sizeof buffer, number,
                                        std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(scientific.ptr - buffer));
  const std::string_view exponentText = text.substr(text.find('e') + 1);
  int exponent = 0;
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);
  if (exponent < -4 || exponent > 5) {
    out += text;
    return;
  }
  const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  out.append(buffer, fixed.ptr);
}

void appendArray(std::string& out, const json::Json& array) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : array) {
    if (!first) out.push_back(' ');
    first = false;
    appendGeneral(out, element);
  }
  out.push_back(']');
}

void appendObject(std::string& out, const json::Json& object) {
  // The object's map orders its keys by std::string comparison, which is
  // byte order.
  out += "map[";
  bool first = true;
  for (const auto& [key, member] : object.items()) {
    if (!first) out.push_back(' ');
    first = false;
    out += key;
    out.push_back(':');
    appendGeneral(out, member);
  }
  out.push_back(']');
}

void appendGeneral(std::string& out, const json::Json& value) {
  using Type = json::Json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "<nil>";
      break;
    case Type::string:
      out += value.get_ref<const std::string&>();
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Type::number_float:
      appendDouble(out, value.get<double>());
      break;
    case Type::array:
      appendArray(out, value);
      break;
    case Type::object:
      appendObject(out, value);
      break;
    case Type::binary: {
      // Never produced by the reader; written like an array of byte values.
      out.push_back('[');
      const auto& bytes = value.get_binary();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += std::to_string(bytes[i]);
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace

std::string generalText(const json::Json& value) {
  std::string out;
  appendGeneral(out, value);
  return out;
}

std::string objectText(const json::Json& m) {
  return m.is_null() ? std::string("map[]") : generalText(m);
}

std::string vdStr(const json::Json& m, std::string_view key) {
  if (!m.is_object()) return {};
  const auto member = m.find(key);
  if (member == m.end()) return {};
  if (member->is_string()) return member->get<std::string>();
  return generalText(*member);
}

std::string Md5Sum(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    // Only a broken crypto library gets here; there is no sound digest to give.
    std::abort();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

std::string RandomDigits(int length) {
  std::string out;
  if (length <= 0) return out;
  out.reserve(static_cast<std::size_t>(length));
  std::array<std::uint8_t, 32> bytes{};
  while (out.size() < static_cast<std::size_t>(length)) {
    secureRandomBytes(bytes);
    for (std::uint8_t byte : bytes) {
      // 250 is the largest multiple of 10 that fits a byte: rejecting the
      // bytes above it keeps every digit equally likely.
      if (byte >= 250) continue;
      out.push_back(static_cast<char>('0' + byte % 10));
      if (out.size() == static_cast<std::size_t>(length)) break;
    }
  }
  return out;
}

}  // namespace veltra
