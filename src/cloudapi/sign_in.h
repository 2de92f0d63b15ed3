// The account sign-in chain: online token -> private token -> ticket ->
// access token -> video-cloud token, one request to each of four services.
// The steps log their success (tickets and tokens masked) and return their
// failures without logging them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "cloudapi/service_origins.h"

namespace veltra::cloudapi {

struct LoginResult {
  std::string privateToken;
  std::string mobileText;  // "desmobile" of the reply, only shown in the log
};

// Account login (form POST, up to three attempts for transport failures).
Result<LoginResult> refreshToken(const std::string& tokenOnline, const ServiceOrigins& origins = {});

// Ticket for the private token (GET, up to three attempts).
Result<std::string> getTicketNative(const std::string& privateToken, const ServiceOrigins& origins = {});

// Access token from the dispatcher (JSON POST, sent once).
Result<std::string> getAutoLoginToken(const std::string& ticket, const ServiceOrigins& origins = {});

// Video-cloud token from the external-account login (signed request, once).
Result<std::string> cloudLogin(const std::string& mobile, const std::string& accessToken,
                               const ServiceOrigins& origins = {});

// A ticket or token as it may appear in a log line: a short prefix and
// "****", never enough to read the value back.
std::string maskSecret(std::string_view secret);

}  // namespace veltra::cloudapi
