// A reply body through the reply rules of the cloud requests: an object (or
// null) or an "invalid JSON response" error, never a crash; every member of
// an accepted reply also has a text form, as the callers read it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloudapi/http_request.h"
#include "cloudcodec/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltra;
  https::Response response;
  response.status = 200;
  response.statusText = "200 OK";
  response.body = std::string(reinterpret_cast<const char*>(data), size);
  auto reply = cloudapi::decodeJSONResponse(response);
  if (!reply) {
    if (!reply.error().message().starts_with("invalid JSON response: ")) std::abort();
    return 0;
  }
  if (!reply->is_object() && !reply->is_null()) std::abort();
  for (const auto& [name, value] : reply->items()) (void)generalText(value);
  return 0;
}
