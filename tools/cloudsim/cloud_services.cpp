/*
 * Serves five HTTP endpoints and holds every request to strict wire rules: header order, one
 * canonical escaping, compact JSON, current timestamps and signatures. handle picks a step by
 * path; each step checks the request first, then applies the fault configured for that step in the
 * account, then answers with refusal or success. The steps chain through the account: login hands
 * out privateToken, which ticket expects; ticket hands out the ticket, which dispatcher expects;
 * dispatcher hands out accessToken, which thirdLogin's extra must embed; thirdLogin hands out
 * videoToken, which deviceList expects. A broken rule is recorded in violations_ and answered with
 * 400. The mutex guards both the account and violations_.
 */
#include "cloudsim/cloud_services.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/clock.h"
#include "cloudapi/client_identity.h"
#include "cloudcodec/scramble.h"
#include "cloudcodec/value.h"

namespace veltra::cloudsim {
namespace {

using Check = std::optional<std::string>;  // the broken rule, if any
// Ten minutes in milliseconds (600000). A timestamp passes when it is within this distance of the
// current time, before or after.
constexpr long long timestampSlackMillis = 10LL * 60 * 1000;
constexpr std::string_view paramPrefix = "_paramStr_=";

// Folds only A–Z; every other byte, non-ASCII included, is kept as it is.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Matches names case-insensitively and returns the first match. An absent header and an empty one
// both give "", so callers cannot tell them apart.
std::string headerValue(const ServiceRequest& request, std::string_view name) {
  for (const auto& [fieldName, value] : request.headers) {
    if (lowerAscii(fieldName) == lowerAscii(name)) return value;
  }
  return {};
}

// With no '?', find returns npos and substr keeps the whole target.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

bool allDigits(std::string_view text) {
  // The empty text is not all digits.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host, User-Agent, Content-Length (with a body), the rest by name,
// Accept-Encoding: gzip last; no cookie.
Check checkHeaderOrder(const ServiceRequest& request, std::string_view userAgent) {
  const auto& headers = request.headers;
  // Only POST counts as carrying a body; any other method must have neither a body nor a
  // Content-Length.
  const bool hasBody = request.method == "POST";
  std::size_t at = 0;
  // These positions compare names exactly and case-sensitively, unlike headerValue.
  if (headers.size() <= at || headers[at].first != "Host") return "Host must be the first header";
  ++at;
  if (headers.size() <= at || headers[at].first != "User-Agent") return "User-Agent must follow Host";
  if (headers[at].second != userAgent) return "wrong User-Agent \"" + headers[at].second + "\"";
  ++at;
  if (hasBody) {
    if (headers.size() <= at || headers[at].first != "Content-Length") return "Content-Length must follow User-Agent";
    if (headers[at].second != std::to_string(request.body.size())) return "Content-Length does not match the body";
    ++at;
  } else if (!request.body.empty() || !headerValue(request, "Content-Length").empty()) {
    return "a GET carries no body";
  }
  // The last header must be exactly "Accept-Encoding: gzip". The size guard ensures at least one
  // header follows the fixed leading ones.
  if (headers.size() <= at || headers.back().first != "Accept-Encoding" || headers.back().second != "gzip") {
    return "\"Accept-Encoding: gzip\" must be the last header";
  }
  // The headers between the fixed leading ones and Accept-Encoding must have strictly increasing
  // names in byte order. i + 2 < size leaves out the last pair, whose second member is
  // Accept-Encoding. For example, with at = 2 and five headers, only entries 2 and 3 are compared.
  // Strict < also refuses a repeated name.
  for (std::size_t i = at; i + 2 < headers.size(); ++i) {
    if (!(headers[i].first < headers[i + 1].first)) return "headers out of name order at " + headers[i + 1].first;
  }
  // headerValue gives "" for an empty value, so only non-empty Cookie or Transfer-Encoding headers
  // break this rule.
  if (!headerValue(request, "Cookie").empty() || !headerValue(request, "Transfer-Encoding").empty()) {
    return "no cookie and no chunked body expected";
  }
  return std::nullopt;
}

Check checkBasics(const ServiceRequest& request, std::string_view method, std::string_view userAgent,
                  std::string_view contentType) {
  // Checks run in a fixed order: method, then header layout, then Content-Type. The first broken
  // rule is the one reported.
  if (request.method != method) return "method must be " + std::string(method);
  if (auto broken = checkHeaderOrder(request, userAgent)) return broken;
  // An empty contentType, as ticket passes, requires the Content-Type header to be absent or
  // empty.
  if (headerValue(request, "Content-Type") != contentType) return "Content-Type must be " + std::string(contentType);
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex digits are a fault of their own
}

bool isUnreservedByte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '_' || byte == '.' || byte == '~';
}

// Decodes a form or query component that must be in the one canonical
// escaping: unreserved bytes bare, space as '+', every other byte %XX in
// upper case. Anything else is reported.
std::optional<std::string> decodeCanonical(std::string_view text, std::string& fault) {
  // For example, "a%2Fb+c" decodes to "a/b c". "%41" is refused because the byte is unreserved,
  // "%2f" for its lower-case digit, "%20" because a space must be '+', and a bare '/' as
  // unescaped.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '+') {
      out += ' ';
    } else if (byte == '%') {
      // Two characters must follow '%'. For "%4" (size 2, i = 0), 2 >= 2 gives a truncated escape;
      // for "%41", 2 >= 3 is false.
      if (i + 2 >= text.size()) {
        fault = "truncated escape";
        return std::nullopt;
      }
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) {
        fault = "escape is not two upper-case hex digits";
        return std::nullopt;
      }
      const auto decoded = static_cast<unsigned char>(high * 16 + low);
      if (isUnreservedByte(decoded) || decoded == ' ') {
        fault = "byte escaped that should stand bare";
        return std::nullopt;
      }
      out += static_cast<char>(decoded);
      // Skips the two hex digits; the loop's ++i then moves past the escape.
      i += 2;
    } else if (isUnreservedByte(byte)) {
      out += static_cast<char>(byte);
    } else {
      // Every byte that is neither unreserved nor '+' nor '%' lands here, including '=', '&', '*'
      // and non-ASCII bytes.
      fault = "byte left unescaped";
      return std::nullopt;
    }
  }
  return out;
}

// "a=1&b=2" into its pairs in wire order, each side decoded strictly.
std::optional<std::vector<std::pair<std::string, std::string>>> decodeForm(std::string_view text, std::string& fault) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Empty text gives no pairs, and a trailing '&' ends the loop without an extra pair. "a=1&&b=2"
  // holds an empty pair with no '=' and fails. Only the first '=' splits a pair, so a second '='
  // lands in the value and is refused there as unescaped.
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) {
      fault = "form pair without '='";
      return std::nullopt;
    }
    auto name = decodeCanonical(pair.substr(0, equals), fault);
    // Both sides are decoded before either result is checked. When both fail, fault holds the
    // value's message, because the second call overwrites it.
    auto value = decodeCanonical(pair.substr(equals + 1), fault);
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
  }
  return pairs;
}

ServiceReply makeReply(int status, std::string reason, std::string contentType, std::string body) {
  ServiceReply made;
  made.status = status;
  made.reason = std::move(reason);
  made.contentType = std::move(contentType);
  made.body = std::move(body);
  return made;
}

ServiceReply jsonReply(const json::Json& value) {
  return makeReply(200, "OK", "application/json;charset=UTF-8", json::writeCompact(value));
}

ServiceReply scrambledReply(const json::Json& value) {
  // The body is the compact JSON put through EncryptParam, the same scrambling that signedPayload
  // undoes with DecryptParam.
  return makeReply(200, "OK", "text/plain;charset=UTF-8", EncryptParam(json::writeCompact(value)));
}

ServiceReply textReply(int status, std::string reason, std::string body) {
  return makeReply(status, std::move(reason), "text/plain", std::move(body));
}

ServiceReply noReply() {
  ServiceReply reply;
  // Only dropConnection is set; status and body stay at their defaults.
  reply.dropConnection = true;
  return reply;
}

bool refuses(Fault fault) { return fault == Fault::Refused || fault == Fault::RefusedInMsg; }

// The faults every step shares; nullopt for Fault::None and the refusals,
// which each step answers in its own way.
std::optional<ServiceReply> commonFault(Fault fault, ServiceReply httpError, ServiceReply garbage) {
  // The step's own error and garbage replies are returned unchanged, and NoReply becomes a dropped
  // connection.
  switch (fault) {
    case Fault::NoReply: return noReply();
    case Fault::HttpError: return httpError;
    case Fault::Garbage: return garbage;
    case Fault::None:
    case Fault::Refused:
    case Fault::RefusedInMsg: break;
  }
  return std::nullopt;
}

// ---- account login -------------------------------------------------------

struct Verdict {
  // When broken is set, the request broke a rule and reply is ignored; otherwise reply is sent as
  // it is, fault replies included.
  Check broken;
  ServiceReply reply;
};

Verdict login(const ServiceRequest& request, const CloudAccount& account) {
  // Request rules are checked before faults, so a malformed request is reported even when a fault
  // is configured for the step.
  if (auto broken = checkBasics(request, "POST", cloudapi::formUserAgent, "application/x-www-form-urlencoded")) {
    return {broken, {}};
  }
  std::string fault;
  auto form = decodeForm(request.body, fault);
  if (!form) return {"login form: " + fault, {}};
  // The form must have exactly two pairs, in this order; extra or reordered pairs fail.
  if (form->size() != 2 || (*form)[0].first != "token_online" || (*form)[1].first != "version") {
    return {"login form must be token_online then version", {}};
  }
  if ((*form)[1].second != "android@12.0900") return {"wrong login version \"" + (*form)[1].second + "\"", {}};
  if (auto failed = commonFault(account.faults.login, textReply(500, "Internal Server Error", "login service down"),
                                textReply(200, "OK", "<html>maintenance</html>"))) {
    return {std::nullopt, *failed};
  }
  // RefusedInMsg answers code 1002, with the reason in msg and an empty dsc. Refused, or a token
  // that does not match, answers code 1001.
  if (account.faults.login == Fault::RefusedInMsg) {
    return {std::nullopt, jsonReply({{"code", "1002"}, {"dsc", ""}, {"msg", "session ended, sign in again"}})};
  }
  if (account.faults.login == Fault::Refused || (*form)[0].second != account.onlineToken) {
    return {std::nullopt, jsonReply({{"code", "1001"}, {"dsc", "token expired"}})};
  }
  // private_token is the value the ticket step later expects.
  return {std::nullopt, jsonReply({{"code", "0"},
                                   {"dsc", "success"},
                                   {"private_token", account.privateToken},
                                   {"desmobile", account.mobileText}})};
}

// ---- ticket ----------------------------------------------------------------

Verdict ticket(const ServiceRequest& request, const CloudAccount& account) {
  if (auto broken = checkBasics(request, "GET", cloudapi::appUserAgent, "")) return {broken, {}};
  const std::string_view target = request.target;
  const auto question = target.find('?');
  // appId is compared literally, undecoded. Everything after "&token=" is decoded strictly as the
  // token, so a further "&x=1" fails as an unescaped byte.
  const std::string expectedStart = "appId=" + account.client.appId + "&token=";
  // Without a '?' the query is empty and the starts_with check fails.
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (!query.starts_with(expectedStart)) return {"ticket query must start with \"" + expectedStart + "\"", {}};
  std::string fault;
  auto token = decodeCanonical(query.substr(expectedStart.size()), fault);
  if (!token) return {"ticket token: " + fault, {}};
  if (auto failed = commonFault(account.faults.ticket, textReply(503, "Service Unavailable", "ticket service busy"),
                                textReply(200, "OK", "ticket: none"))) {
    return {std::nullopt, *failed};
  }
  // Both refusal kinds, and a token that differs from privateToken, get the same code-1 answer.
  if (refuses(account.faults.ticket) || *token != account.privateToken) {
    return {std::nullopt, jsonReply({{"code", "1"}, {"msg", "invalid token"}})};
  }
  // This ticket is the value the dispatcher step expects inside its body.
  return {std::nullopt, jsonReply({{"code", "0"}, {"ticket", account.ticket}})};
}

// ---- dispatcher ----------------------------------------------------------

Check checkDispatcherBody(const json::Json& body, const std::string& raw, const ClientIdentity& client) {
  // Serialising the parsed body again and comparing it with the raw text demands exactly the
  // compact form, in the member order writeCompact produces; spacing or a different member order
  // fails.
  if (!body.is_object() || json::writeCompact(body) != raw) return "dispatcher body must be compact JSON in name order";
  if (body.size() != 2 || !body.contains("body") || !body.contains("header")) return "dispatcher body needs body and header";
  const json::Json& inner = body["body"];
  const json::Json& header = body["header"];
  // The inner object needs exactly three members and the header object exactly six; the ticket,
  // checked later in dispatcher, is read from the inner object.
  if (!inner.is_object() || inner.size() != 3 || !header.is_object() || header.size() != 6) {
    return "dispatcher body/header have the wrong members";
  }
  // Every member must be a string before vdStr reads the members below.
  for (const auto* object : {&inner, &header}) {
    for (const auto& [name, value] : object->items()) {
      if (!value.is_string()) return "dispatcher member " + name + " must be a string";
    }
  }
  if (vdStr(inner, "appId") != client.appId) return "wrong dispatcher appId";
  if (vdStr(inner, "clientId") != client.dispatcherClientId) return "wrong dispatcher clientId";
  if (vdStr(header, "channel") != "kavrin") return "wrong dispatcher channel";
  if (vdStr(header, "key") != client.appKey) return "wrong dispatcher key";
  if (!header.contains("version") || vdStr(header, "version") != "") return "dispatcher version must be empty";
  const std::string reqSeq = vdStr(header, "reqSeq");
  const std::string resTime = vdStr(header, "resTime");
  if (reqSeq.size() != 5 || !allDigits(reqSeq)) return "reqSeq must be five digits";
  // atoll reads the digit string as milliseconds, and it must lie within timestampSlackMillis of
  // the current time.
  if (!allDigits(resTime) || std::llabs(std::atoll(resTime.c_str()) - unixMillisNow()) > timestampSlackMillis) {
    return "resTime must be the current millisecond time";
  }
  // The sign is Md5Sum of the app key, then resTime, then reqSeq, then the fixed channel text,
  // joined with no separators, so it must use the same resTime and reqSeq strings sent in the
  // header.
  if (vdStr(header, "sign") != Md5Sum(client.appKey + resTime + reqSeq + "kavrin")) {
    return "wrong dispatcher sign";
  }
  return std::nullopt;
}

Verdict dispatcher(const ServiceRequest& request, const CloudAccount& account) {
  if (auto broken = checkBasics(request, "POST", cloudapi::webViewUserAgent, "application/json")) return {broken, {}};
  auto body = json::parse(request.body);
  if (!body) return {"dispatcher body is not JSON: " + body.error().message(), {}};
  if (auto broken = checkDispatcherBody(*body, request.body, account.client)) return {broken, {}};
  if (auto failed = commonFault(account.faults.dispatcher, textReply(500, "Internal Server Error", "dispatcher overloaded"),
                                jsonReply({{"RSP", "busy"}}))) {
    return {std::nullopt, *failed};
  }
  // A refusal, or a wrong ticket, still answers RSP_CODE "0000", but with an empty accessToken, so
  // only the empty token shows the refusal.
  if (refuses(account.faults.dispatcher) || vdStr((*body)["body"], "ticket") != account.ticket) {
    return {std::nullopt, jsonReply({{"RSP", {{"RSP_CODE", "0000"}, {"DATA", {{"accessToken", ""}}}}}})};
  }
  // accessToken is the value thirdLogin expects inside its extra member.
  return {std::nullopt, jsonReply({{"RSP", {{"RSP_CODE", "0000"},
                                            {"RSP_DESC", "success"},
                                            {"DATA", {{"accessToken", account.accessToken}}}}}})};
}

// ---- video cloud ---------------------------------------------------------

// The signature the cloud expects: the signing secret, then name=value for
// every member but the signature, in name order, null members left out.
std::string expectedSignature(const json::Json& payload, const ClientIdentity& client) {
  // The canonical text starts with the signing secret and appends name=value for each member, in
  // the order items() yields, with no separator between members.
  std::string canonical = client.signingSecret;
  for (const auto& [name, value] : payload.items()) {
    if (name == "signature" || value.is_null()) continue;
    std::string text;
    if (name == "_timestamp" && value.is_number()) {
      // A numeric _timestamp is cut to a whole number before signing, so a value of 123.0 signs as
      // "123".
      text = std::to_string(static_cast<long long>(value.get<double>()));
    } else {
      // Non-string members other than _timestamp are rendered by generalText.
      text = value.is_string() ? value.get<std::string>() : generalText(value);
    }
    canonical += name + "=" + text;
  }
  return Md5Sum(canonical);
}

// The payload of a signed, scrambled API request, or the rule it breaks.
std::pair<Check, json::Json> signedPayload(const ServiceRequest& request, const ClientIdentity& client) {
  if (auto broken = checkBasics(request, "POST", cloudapi::appUserAgent, "application/x-www-form-urlencoded")) {
    return {broken, nullptr};
  }
  const std::string_view body = request.body;
  if (!body.starts_with(paramPrefix)) return {"body must start with _paramStr_=", nullptr};
  const std::string_view scrambled = body.substr(paramPrefix.size());
  // The scrambled text must be sent raw: a '%' or '&' in it fails.
  if (scrambled.find_first_of("%&") != std::string_view::npos) return {"scrambled text must not be percent-encoded", nullptr};
  const std::string text = DecryptParam(scrambled);
  // An empty result from DecryptParam is taken as a failure to unscramble.
  if (text.empty()) return {"body does not unscramble", nullptr};
  auto payload = json::parse(text);
  if (!payload || !payload->is_object()) return {"unscrambled body is not a JSON object", nullptr};
  if (json::writeCompact(*payload) != text) return {"payload must be compact JSON in name order: " + text, nullptr};
  const json::Json& timestamp = (*payload)["_timestamp"];
  // The timestamp must be a JSON number, truncated to whole milliseconds and within ten minutes of
  // now; a string form fails.
  if (!timestamp.is_number() ||
      std::llabs(static_cast<long long>(timestamp.get<double>()) - unixMillisNow()) > timestampSlackMillis) {
    return {"_timestamp must be the current millisecond time as a number", nullptr};
  }
  // expectedSignature leaves the signature member out, so the client must sign every other
  // non-null member.
  if (vdStr(*payload, "signature") != expectedSignature(*payload, client)) return {"wrong signature", nullptr};
  if (vdStr(*payload, "productKey") != client.productKey) return {"wrong productKey", nullptr};
  return {std::nullopt, std::move(*payload)};
}

bool isThirdLoginExtra(const std::string& extra, const CloudAccount& account) {
  const std::string head = "{\"accessToken\":\"" + account.accessToken + "\",\"phone\":\"" + account.mobile +
                           "\",\"deviceType\":\"WEB\",\"deviceId\":\"";
  const std::string tail = "\",\"appName\":\"smartHome\",\"version\":\"0.0.1\"}";
  // extra must be exactly head, then 16 bytes, then tail. The size check pins the middle to 16
  // bytes, and those bytes must be digits. Head and tail fix the member order and spacing of this
  // JSON text.
  if (!extra.starts_with(head) || !extra.ends_with(tail) || extra.size() != head.size() + 16 + tail.size()) {
    return false;
  }
  return allDigits(std::string_view(extra).substr(head.size(), 16));
}

Verdict thirdLogin(const ServiceRequest& request, const CloudAccount& account) {
  auto [broken, payload] = signedPayload(request, account.client);
  if (broken) return {broken, {}};
  // thirdLogin needs exactly six members and loginType "RZTN".
  if (payload.size() != 6 || vdStr(payload, "loginType") != "RZTN") return {"thirdLogin members or loginType wrong", {}};
  if (auto failed = commonFault(account.faults.thirdLogin, textReply(502, "Bad Gateway", "upstream error"),
                                textReply(200, "OK", "service busy"))) {
    return {std::nullopt, *failed};
  }
  // A refusal, a wrong account or a malformed extra all get the same scrambled code-1 answer.
  if (refuses(account.faults.thirdLogin) || vdStr(payload, "account") != account.mobile ||
      !isThirdLoginExtra(vdStr(payload, "extra"), account)) {
    return {std::nullopt, scrambledReply({{"code", 1}, {"msg", "account not bound"}})};
  }
  // The video token is the value deviceList expects.
  return {std::nullopt, scrambledReply({{"code", 0}, {"msg", "success"}, {"data", {{"token", account.videoToken}}}})};
}

Verdict deviceList(const ServiceRequest& request, const CloudAccount& account) {
  auto [broken, payload] = signedPayload(request, account.client);
  if (broken) return {broken, {}};
  // settingCodes is compared as this exact string, not as a JSON array.
  if (payload.size() != 5 || vdStr(payload, "settingCodes") != "[501,500,2067,1086,2045]") {
    return {"deviceList members or settingCodes wrong", {}};
  }
  if (auto failed = commonFault(account.faults.deviceList, textReply(500, "Internal Server Error", "device service down"),
                                textReply(200, "OK", ""))) {
    return {std::nullopt, *failed};
  }
  if (refuses(account.faults.deviceList) || vdStr(payload, "token") != account.videoToken) {
    return {std::nullopt, scrambledReply({{"code", 401}, {"msg", "token invalid"}})};
  }
  // total is the number of entries in the account's device list.
  return {std::nullopt, scrambledReply({{"code", 0},
                                        {"data", {{"devicelist", account.deviceList},
                                                  {"total", account.deviceList.size()}}}})};
}

}  // namespace

json::Json Camera::toJson() const {
  // iplist wraps the relay host and relay port in an array.
  return {{"deviceid", deviceId},
          {"devicename", name},
          {"channelNo", channelNo},
          {"shareid", shareId},
          {"onlineStatus", status},
          {"region", region},
          {"iplist", json::Json::array({{{"relayhost", relayHost}, {"relayport", relayPort}}})}};
}

// All four cameras share the region liveHost + "/cds". The second is offline, and the third has
// empty relay fields.
json::Json CloudAccount::sampleDevices(const std::string& liveHost) {
  const std::string region = liveHost + "/cds";
  return json::Json::array({
      Camera{"dev-0001", "门口", "0", "share-1", "available", region, "127.0.0.1", "19001"}.toJson(),
      Camera{"dev-0002", "Garage", "1", "share-2", "offline", region, "127.0.0.1", "19002"}.toJson(),
      Camera{"dev-0003", "Garden", "0", "share-3", "available", region, "", ""}.toJson(),
      Camera{"dev-0004", "客厅", "0", "share-4", "available", region, "127.0.0.1", "19004"}.toJson(),
  });
}

CloudServices::CloudServices(CloudAccount account) : account_(std::move(account)) {}

// The account is copied under the lock and the checks run on the copy, so a setAccount call during
// a request cannot change the account partway through.
ServiceReply CloudServices::handle(const ServiceRequest& request) {
  CloudAccount account;
  {
    std::lock_guard lock(mutex_);
    account = account_;
  }
  // Only the path picks the step; the query is ignored here, and only ticket reads it.
  const std::string_view path = pathOf(request.target);
  Verdict verdict;
  if (path == "/mobileService/onLine.htm") {
    verdict = login(request, account);
  } else if (path == "/qiro_ng/getTicketByNative") {
    verdict = ticket(request, account);
  } else if (path == "/kavrin/dispatcher") {
    verdict = dispatcher(request, account);
  } else if (path == "/h5player/api/open/cloud/thirdLogin") {
    verdict = thirdLogin(request, account);
  } else if (path == "/h5player/api/open/esd/deviceList") {
    verdict = deviceList(request, account);
  } else {
    // An unknown path is recorded as a violation, like any other broken rule.
    verdict.broken = "unknown path " + std::string(path);
  }
  // A broken rule becomes a recorded 400; otherwise the step's reply is returned, whether success,
  // refusal or fault.
  if (verdict.broken) return reject(request, *verdict.broken);
  return verdict.reply;
}

ServiceReply CloudServices::reject(const ServiceRequest& request, const std::string& reason) {
  std::lock_guard lock(mutex_);
  // Each entry is "path: reason", with the query left out.
  violations_.push_back(std::string(pathOf(request.target)) + ": " + reason);
  ServiceReply reply = textReply(400, "Bad Request", "rejected: " + reason);
  // violation carries the bare reason, without the path prefix.
  reply.violation = reason;
  return reply;
}

std::vector<std::string> CloudServices::violations() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller may read it while requests keep adding
  // entries.
  return violations_;
}

void CloudServices::setAccount(CloudAccount account) {
  std::lock_guard lock(mutex_);
  // Takes effect from the next handle call, which copies the account when it starts.
  account_ = std::move(account);
}

}  // namespace veltra::cloudsim
