// The request layer of the cloud services: one HTTPS client per operation,
// form POST and GET with retries of transport failures, and the reading of
// JSON replies.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "https/client.h"
#include "json/json.h"

namespace veltra::cloudapi {

// Field name to value; std::map keeps the names in byte order, which is the
// order on the wire.
using FormFields = std::map<std::string, std::string>;

inline constexpr int httpAttempts = 3;
inline constexpr std::chrono::seconds httpRetryPause{2};

// A new client with the fixed settings and no connection of its own yet.
https::Client newHTTPClient();

// Letters, digits and "-_.~" stay; a space becomes '+'; every other byte
// becomes %XX with upper-case hex digits.
std::string queryEscape(std::string_view text);

// "name=value&..." with names in byte order, both sides escaped as above.
std::string encodeForm(const FormFields& fields);

// POSTs the encoded form (form user agent). Transport failures are tried
// three times, 2 s apart, and the third one is returned unchanged; a reply,
// whatever its status, is final. A reply of JSON null gives a null value
// (the absent object).
Result<json::Json> httpPost(const std::string& urlStr, const FormFields& body);

// GETs `urlStr`, query already in place (app user agent); retries as above.
Result<json::Json> httpGet(const std::string& urlStr);

// The reply as a JSON object: "http <status text>: <body>" for a status
// outside 200-299, "invalid JSON response: <fault>, body=<body>" for a body
// that is not an object or null (body trimmed of white space in both), and a
// failed body read unchanged.
Result<json::Json> decodeJSONResponse(const https::Response& resp);

// The pieces of the reply rules, shared with the signed video-cloud requests:
// "http <status text>: <trimmed body>" ...
Error httpStatusError(const https::Response& resp, std::string_view body);
// ... and `text` as a JSON object (null for JSON null) or "invalid JSON
// response: <fault>, body=<trimmed text>".
Result<json::Json> decodeJSONObject(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view text);

}  // namespace veltra::cloudapi
