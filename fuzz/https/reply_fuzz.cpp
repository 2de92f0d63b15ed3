// A server's reply bytes through the client's reading steps: no crash, a
// Response that says what the head said, a bounded body, and a redirect
// that either fails or leads to a well-formed address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "https/reply.h"

namespace {

using namespace veltra::https;

void check(bool condition) {
  if (!condition) std::abort();
}

const Request& postRequest() {
  static const Request request{"POST", parseUrl("https://cloud.example:8443/a/b?token=x").value(),
                               {{"Content-Type", "application/x-www-form-urlencoded"}}, std::string("a=1")};
  return request;
}

void checkRedirect(const ReadReply& reply) {
  auto next = redirectedRequest(postRequest(), reply.response.status, *reply.redirect);
  if (!next) return;
  check(!next->url.host.empty() && next->url.path.starts_with('/'));
  check(next->method == "POST" || (next->method == "GET" && !next->body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = readReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  const Response& response = reply->response;
  // Three digits, "050" included; interim replies never come out.
  check(response.status <= 999 && !isInterimStatus(response.status));
  check(response.statusText.starts_with(std::to_string(response.status)));
  if (reply->redirect) {
    checkRedirect(*reply);
  } else if (response.body) {
    check(response.body->size() <= maxBodySize);
  }
  return 0;
}
