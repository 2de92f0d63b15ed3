// The client side of the WebSocket opening handshake (RFC 6455, section 4),
// without I/O: the request text and the check of the server's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veltra::websocket {

// The address of a WebSocket server as written in a host text: "name",
// "name:port", "[v6]" or "[v6]:port". Without a port, 443.
struct HostAddress {
  std::string hostText;  // as given; goes into the Host field unchanged
  std::string name;      // without port and brackets; the TLS server name
  std::uint16_t port = 443;
};

Result<HostAddress> parseHostText(std::string_view hostText);

// True when `name` is an IPv4 or IPv6 address literal rather than a host name.
bool isIpLiteral(std::string_view name);

// 16 fresh random bytes in standard Base64 (24 characters).
std::string newHandshakeKey();

// Base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string expectedAcceptValue(std::string_view key);

// "GET <path> HTTP/1.1" with Host, User-Agent, Upgrade, Connection,
// Sec-WebSocket-Key and Sec-WebSocket-Version, in that order, and nothing
// else: no Origin, subprotocol, extension or cookie.
std::string upgradeRequest(std::string_view hostText, std::string_view path,
                           std::string_view userAgent, std::string_view key);

// Checks a complete answer head (status line and fields, ending with the
// empty line): status 101, "websocket" among the Upgrade tokens, "upgrade"
// among the Connection tokens (both without regard to case) and the expected
// Sec-WebSocket-Accept. Anything else: "websocket: bad handshake".
Status checkUpgradeAnswer(std::string_view answerHead, std::string_view key);

}  // namespace veltra::websocket
