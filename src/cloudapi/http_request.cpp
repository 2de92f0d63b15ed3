#include "cloudapi/http_request.h"

#include <optional>
#include <thread>

#include "base/utf8.h"
#include "cloudapi/client_identity.h"

namespace veltra::cloudapi {
namespace {

bool isUnreserved(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '_' || byte == '.' || byte == '~';
}

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character that ends `text`, or 0.
std::size_t trailingSpaceLength(std::string_view text) {
  // A UTF-8 character is at most 4 bytes; find where the last one starts.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const std::size_t start = text.size() - length;
    const auto byte = static_cast<unsigned char>(text[start]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const auto decoded = utf8::decodeAt(text, start);
    return decoded.valid && decoded.length == length && isWhiteSpace(decoded.codePoint) ? length : 0;
  }
  return 0;
}

const char* kindName(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::array: return "array";
    case json::Json::value_t::string: return "string";
    case json::Json::value_t::boolean: return "bool";
    default: return "number";
  }
}

https::Request makeRequest(std::string method, https::Url url, std::string_view userAgent,
                           std::optional<std::string> body) {
  https::Request request{std::move(method), std::move(url), {{"User-Agent", std::string(userAgent)}}, std::move(body)};
  if (request.body) request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return request;
}

// Sends the request up to three times while no reply arrives. An address
// that cannot be parsed fails at once, without a pause.
Result<json::Json> exchangeWithRetries(const std::string& method, const std::string& urlStr,
                                       std::string_view userAgent, const std::optional<std::string>& body) {
  const https::Client client = newHTTPClient();
  std::optional<Error> lastFailure;
  for (int attempt = 1; attempt <= httpAttempts; ++attempt) {
    auto url = https::parseUrl(urlStr);
    if (!url) return url.error();
    auto reply = client.send(makeRequest(method, std::move(url).value(), userAgent, body));
    if (reply) return decodeJSONResponse(*reply);
    lastFailure = reply.error();
    if (attempt < httpAttempts) std::this_thread::sleep_for(httpRetryPause);
  }
  return *lastFailure;
}

}  // namespace

https::Client newHTTPClient() { return https::Client(); }

std::string queryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

std::string encodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += queryEscape(name) + "=" + queryEscape(value);
  }
  return out;
}

Result<json::Json> httpPost(const std::string& urlStr, const FormFields& body) {
  return exchangeWithRetries("POST", urlStr, formUserAgent, encodeForm(body));
}

Result<json::Json> httpGet(const std::string& urlStr) {
  return exchangeWithRetries("GET", urlStr, appUserAgent, std::nullopt);
}

Result<json::Json> decodeJSONResponse(const https::Response& resp) {
  if (!resp.body) return resp.body.error();
  const std::string& body = resp.body.value();
  if (resp.status < 200 || resp.status > 299) return httpStatusError(resp, body);
  return decodeJSONObject(body);
}

Error httpStatusError(const https::Response& resp, std::string_view body) {
  return Error("http " + resp.statusText + ": " + std::string(trimSpace(body)));
}

Result<json::Json> decodeJSONObject(std::string_view text) {
  auto decoded = json::parse(text);
  if (!decoded) {
    return Error("invalid JSON response: " + decoded.error().message() + ", body=" + std::string(trimSpace(text)));
  }
  if (!decoded->is_object() && !decoded->is_null()) {
    return Error("invalid JSON response: cannot decode " + std::string(kindName(*decoded)) +
                 " into an object, body=" + std::string(trimSpace(text)));
  }
  return std::move(decoded).value();
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = utf8::decodeAt(text, 0);
    if (!decoded.valid || !isWhiteSpace(decoded.codePoint)) break;
    text.remove_prefix(decoded.length);
  }
  while (const std::size_t length = trailingSpaceLength(text)) text.remove_suffix(length);
  return text;
}

}  // namespace veltra::cloudapi
