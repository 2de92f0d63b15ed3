// Signed calls of the video cloud's API: the payload gains a millisecond
// `_timestamp` and an MD5 `signature` over the signing secret and its
// members, travels scrambled as "_paramStr_=<text>", and the reply comes back
// scrambled the same way.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "cloudapi/service_origins.h"
#include "json/json.h"

namespace veltra::cloudapi {

// Md5Sum of the signing secret followed by "name=value" for every member but
// `signature`, in byte order of the names; null members are left out,
// strings stand bare, other values in their general text form.
std::string vdSign(const json::Json& payload);

// POSTs `payload` (changed in place: `_timestamp` and `signature` set anew)
// to the video cloud at `apiPath`, once, and returns the unscrambled reply
// object (null for a reply of JSON null). Errors: the HTTP client's failure
// or body read failure unchanged, "empty decrypted response", "invalid JSON
// response: ..., body=..." and "http <status>: <raw body>".
Result<json::Json> vdPost(std::string_view apiPath, json::Json& payload, const ServiceOrigins& origins = {});

}  // namespace veltra::cloudapi
