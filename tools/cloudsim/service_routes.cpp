#include "cloudsim/service_routes.h"

#include <charconv>
#include <string_view>

namespace veltra::cloudsim {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr std::string_view servicePaths[] = {
    "/mobileService/onLine.htm",
    "/qiro_ng/getTicketByNative",
    "/kavrin/dispatcher",
    "/h5player/api/open/cloud/thirdLogin",
    "/h5player/api/open/esd/deviceList",
};

// The services' requests are small; a larger body is refused unread, which
// keeps a misbehaving client from filling the simulator's memory.
constexpr std::size_t maxBodyBytes = 1 << 20;

void tell(const ServiceObserver& observer, const std::string& event) {
  if (observer) observer(event);
}

// The body size a request announces, or nullopt when it is not a plain
// decimal number within the limit.
std::optional<std::size_t> announcedBodySize(const wsserver::RequestHead& head) {
  const auto field = head.field("Content-Length");
  if (!field) return 0;
  std::size_t size = 0;
  const auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), size);
  if (ec != std::errc() || end != field->data() + field->size() || size > maxBodyBytes) return std::nullopt;
  return size;
}

awaitable<void> serveRequest(wsserver::Peer& peer, const wsserver::RequestHead& head, CloudServices& services,
                             ServiceObserver observer) {
  const std::string path = head.path();
  tell(observer, "request: " + head.method + " " + path);
  const auto bodySize = announcedBodySize(head);
  if (!bodySize) {
    tell(observer, "violation: " + path + ": unreadable or oversized Content-Length");
    co_await answerHttp(peer, 400, "Bad Request", "text/plain", "rejected: Content-Length\n");
    co_return;
  }
  auto body = co_await peer.readBytes(*bodySize);
  if (!body) co_return;  // the client went away

  const ServiceReply reply = services.handle({head.method, head.target, head.fields, std::move(*body)});
  if (!reply.violation.empty()) tell(observer, "violation: " + path + ": " + reply.violation);
  if (reply.dropConnection) {
    peer.dropTcp();
    co_return;
  }
  co_await answerHttp(peer, reply.status, reply.reason, reply.contentType, reply.body);
}

}  // namespace

void mountServices(Origin& origin, CloudServices& services, ServiceObserver observer) {
  for (std::string_view path : servicePaths) {
    origin.route(std::string(path), [&services, observer](wsserver::Peer& peer, const wsserver::RequestHead& head) {
      return serveRequest(peer, head, services, observer);
    });
  }
}

}  // namespace veltra::cloudsim
