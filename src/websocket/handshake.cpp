/*
 * Builds the client's WebSocket upgrade request and checks the server's answer, without doing any
 * I/O itself. parseHostText turns a host text into the name and port to connect to, while the text
 * itself goes into the Host field unchanged. newHandshakeKey makes the nonce that upgradeRequest
 * sends. The caller must keep that same key and pass it to checkUpgradeAnswer, which recomputes
 * the accept value through expectedAcceptValue and compares it with the server's. The functions
 * share no state.
 */
#include "websocket/handshake.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>

#include "base/secure_random.h"

namespace veltra::websocket {
namespace {

namespace http = boost::beast::http;

// The key is joined with this text before hashing in expectedAcceptValue; the server must use the
// same text, or the accept values differ.
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t size) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, padding the last group,
  // so the length is 4*ceil(size/3). For example, 16 bytes give 24 characters and a 20-byte digest
  // gives 28. The NUL it writes after them falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  return out;
}

Error badHost(std::string_view hostText) {
  return Error("websocket: bad host \"" + std::string(hostText) + "\"");
}

Error badHandshake() { return Error("websocket: bad handshake"); }

// True when any field named `name` holds `token` in its comma-separated list.
bool fieldsHoldToken(const http::response_parser<http::empty_body>::value_type& answer,
                     http::field name, std::string_view token) {
  // Every field with this name is searched, because a server may send Upgrade or Connection more
  // than once.
  auto [begin, end] = answer.equal_range(name);
  for (auto field = begin; field != end; ++field) {
    if (http::token_list(field->value()).exists(token)) return true;
  }
  return false;
}

}  // namespace

// For example, "[::1]:8443" gives name "::1" and port 8443, "example.com" keeps the default 443,
// and "a:b:80" is refused.
Result<HostAddress> parseHostText(std::string_view hostText) {
  HostAddress address;
  address.hostText = std::string(hostText);
  std::string_view portText;
  // The brackets are dropped from the name, so "[]" leaves an empty name, which is refused below.
  if (hostText.starts_with('[')) {
    const auto close = hostText.find(']');
    if (close == std::string_view::npos) return badHost(hostText);
    address.name = std::string(hostText.substr(1, close - 1));
    const std::string_view rest = hostText.substr(close + 1);
    if (!rest.empty()) {
      // Anything after the closing bracket must be ":port"; "[::1]x" is refused.
      if (!rest.starts_with(':')) return badHost(hostText);
      portText = rest.substr(1);
    }
  } else if (const auto colon = hostText.rfind(':'); colon != std::string_view::npos) {
    address.name = std::string(hostText.substr(0, colon));
    portText = hostText.substr(colon + 1);
  } else {
    address.name = std::string(hostText);
  }
  // An IPv6 address needs its brackets; a bare one cannot be told from a port.
  if (address.name.empty() || (!hostText.starts_with('[') && address.name.find(':') != std::string::npos)) {
    return badHost(hostText);
  }
  // An empty port text, as in "host:" or "[::1]:", keeps the default 443.
  if (!portText.empty()) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars must use up all of the text, so "80x" fails. It takes no sign, so "+80" fails
    // too, and 0 and "99999" are out of range.
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
      return Error("websocket: bad port in host \"" + address.hostText + "\"");
    }
    address.port = static_cast<std::uint16_t>(port);
  }
  return address;
}

bool isIpLiteral(std::string_view name) {
  // inet_pton needs a NUL-terminated string. The buffer holds the 16 bytes of an IPv6 address.
  const std::string text(name);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string newHandshakeKey() {
  std::array<std::uint8_t, 16> nonce;
  secureRandomBytes(nonce);
  return base64(nonce.data(), nonce.size());
}

std::string expectedAcceptValue(std::string_view key) {
  std::string text(key);
  text += acceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

std::string upgradeRequest(std::string_view hostText, std::string_view path,
                           std::string_view userAgent, std::string_view key) {
  std::string request;
  request.reserve(256);
  request.append("GET ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(hostText).append("\r\n");
  request.append("User-Agent: ").append(userAgent).append("\r\n");
  request.append("Upgrade: websocket\r\n");
  request.append("Connection: Upgrade\r\n");
  request.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  request.append("Sec-WebSocket-Version: 13\r\n");
  request.append("\r\n");
  return request;
}

Status checkUpgradeAnswer(std::string_view answerHead, std::string_view key) {
  http::response_parser<http::empty_body> parser;
  // The limit admits exactly the given head, so a longer one cannot be taken in.
  parser.header_limit(static_cast<std::uint32_t>(answerHead.size()) + 1);
  parser.skip(true);  // only the head matters; frames follow it
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(answerHead.data(), answerHead.size()), ec);
  // A head that stops before its final empty line leaves is_header_done false and fails here.
  if (ec || !parser.is_header_done()) return badHandshake();

  const auto& answer = parser.get();
  if (answer.result_int() != 101) return badHandshake();
  if (!fieldsHoldToken(answer, http::field::upgrade, "websocket")) return badHandshake();
  if (!fieldsHoldToken(answer, http::field::connection, "upgrade")) return badHandshake();
  // A missing field reads as an empty string, which never equals the 28-character value. The
  // comparison is exact and case-sensitive.
  if (answer[http::field::sec_websocket_accept] != expectedAcceptValue(key)) return badHandshake();
  return success();
}

}  // namespace veltra::websocket
