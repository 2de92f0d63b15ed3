/*
 * Runs the RTSP server's listener. start() parses the ":port" setting, opens a dual-stack socket
 * on the first I/O thread and spawns acceptLoop, which hands each accepted socket to a Connection
 * on the next I/O thread. The shared ServerCore keeps the connection table and the tunnel table
 * under connectionsMu, and makeRoom holds the count to maxConnections by displacing the oldest
 * connection that is not yet established. Stopping goes through markStopped, which records the
 * first stop error once and wakes wait(). close() then marks the core closing, closes the acceptor
 * on its own executor, closes every live connection and joins the threads.
 */
#include "rtsp/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>

#include "rtsp/accept_errors.h"
#include "rtsp/connection.h"
#include "rtsp/http_tunnel.h"
#include "rtsp/server_internal.h"

namespace veltra::rtsp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// as_tuple makes each awaited operation return its error code in a tuple instead of throwing, so
// the loop can branch on accept and timer errors.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// ":<port>" only: the server listens on every local address.
std::optional<std::uint16_t> parseListenPort(std::string_view address) {
  // Example: ":554" gives 554; "554", ":", ":70000" and ":12x" give nothing, the last because
  // from_chars stops before "x".
  if (address.size() < 2 || address.front() != ':') return std::nullopt;
  const std::string_view digits = address.substr(1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// A dual-stack IPv6 listener, or IPv4 only where the host has no IPv6.
Status openListener(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  // If an IPv6 socket cannot be opened or made dual-stack, it ends up closed, so the steps below
  // fall back to IPv4.
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) acceptor.close();
  }
  // The endpoint follows from whether the IPv6 socket survived; with port 0 the system picks one,
  // which start() reads back.
  const tcp::endpoint endpoint = acceptor.is_open() ? tcp::endpoint(tcp::v6(), port) : tcp::endpoint(tcp::v4(), port);
  if (!acceptor.is_open()) {
    acceptor.open(tcp::v4(), ec);
    if (ec) return Error("socket: " + ec.message());
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen: " + ec.message());
  return success();
}

// running drops on every call, but only the first caller stores its error and notifies, so wait()
// returns the first stop reason.
void markStopped(Server::Impl& server, Error error) {
  server.core->running.store(false);
  {
    std::lock_guard lock(server.stopMu);
    if (server.stopped) return;
    server.stopped = true;
    server.stopError = std::move(error);
  }
  server.stopChanged.notify_all();
}

bool isClosing(detail::ServerCore& core) {
  std::lock_guard lock(core.connectionsMu);
  return core.closing;
}

bool makeRoom(detail::ServerCore& core, std::shared_ptr<detail::Connection>& displaced);

asio::awaitable<void> acceptLoop(Server::Impl& server) {
  detail::ServerCore& core = *server.core;
  std::chrono::milliseconds backoff{5};
  std::uint64_t serial = 0;
  for (;;) {
    // Each connection lives on one of the server's threads, all of its
    // work on that thread.
    auto [ec, socket] = co_await server.acceptor->async_accept(core.io->next(), awaitTuple);
    if (ec) {
      // An error after close() began means the acceptor was closed on purpose, so the loop ends
      // without reporting it.
      if (isClosing(core)) co_return;
      if (isTemporaryAcceptError(ec)) {
        server.acceptRetryTimer->expires_after(backoff);
        co_await server.acceptRetryTimer->async_wait(awaitTuple);
        // Temporary errors wait 5 ms, then 10, 20 and so on, capped at one second; a successful
        // accept resets the wait to 5 ms.
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
        continue;
      }
      markStopped(server, Error("accept tcp " + core.settings.listenAddress + ": " + ec.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<detail::Connection>(core, std::move(socket), ++serial);
    std::shared_ptr<detail::Connection> displaced;
    {
      std::lock_guard lock(core.connectionsMu);
      // Checked under the lock so that no connection joins the table after close() has collected
      // it.
      if (core.closing) co_return;
      if (!makeRoom(core, displaced)) {
        connection.reset();  // refused at once: the socket closes with it
        continue;
      }
      core.connections.emplace(connection.get(), connection);
    }
    // The displaced connection is closed outside the lock; its entry is already gone from the
    // table.
    if (displaced) displaced->close();
    connection->start();
  }
}

// With the server full, the oldest connection that has not sent a whole
// request yet gives up its place (taken out of the table here, closed by the
// caller); false when every connection is established. The caller holds
// connectionsMu.
bool makeRoom(detail::ServerCore& core, std::shared_ptr<detail::Connection>& displaced) {
  const std::size_t limit = core.settings.maxConnections;
  // Example: with a limit of 4, three table entries plus one joined POST count as four, so room
  // must be made.
  if (limit == 0 || core.connectionCount() < limit) return true;
  for (auto& [key, weak] : core.connections) {
    auto candidate = weak.lock();
    if (!candidate || candidate->established()) continue;
    // Serials grow with each accept, so the lowest serial is the oldest connection not yet
    // established.
    if (!displaced || candidate->serial() < displaced->serial()) displaced = std::move(candidate);
  }
  if (!displaced) return false;
  core.connections.erase(displaced.get());
  return true;
}


}  // namespace

namespace detail {

bool ServerCore::openTunnel(const std::string& cookie, std::weak_ptr<Connection> get) {
  std::lock_guard lock(connectionsMu);
  return tunnels.try_emplace(cookie, OpenTunnel{std::move(get), false}).second;
}

void ServerCore::closeTunnel(const std::string& cookie) {
  const auto found = tunnels.find(cookie);
  if (found == tunnels.end()) return;
  // A joined POST counted toward the limit through joinedPosts, so that count drops with its
  // tunnel.
  if (found->second.postJoined) --joinedPosts;
  tunnels.erase(found);
}

ServerCore::TunnelJoin ServerCore::joinTunnel(const std::string& cookie, const Connection& post) {
  std::lock_guard lock(connectionsMu);
  const auto found = tunnels.find(cookie);
  if (found == tunnels.end()) return {nullptr, httpUnknownCookie};
  if (found->second.postJoined) return {nullptr, httpCookieInUse};
  auto get = found->second.get.lock();
  if (!get) return {nullptr, httpUnknownCookie};
  // Displaced while it read its head: its place is already given away.
  if (connections.erase(&post) == 0) return {};
  // The POST has just left the connection table and is counted through joinedPosts from here, so
  // connectionCount stays the same.
  found->second.postJoined = true;
  ++joinedPosts;
  return {std::move(get), 0};
}

}  // namespace detail

Server::Impl::Impl(ServerSettings settings) : core(std::make_shared<detail::ServerCore>(std::move(settings))) {}

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Server::~Server() { close(); }

Status Server::start() {
  Impl& server = *impl_;
  detail::ServerCore& core = *server.core;
  // A second start() is refused while the acceptor exists; after a failed open both it and the
  // threads are reset, so start() may be tried again.
  if (server.acceptor) return Error("RTSP server already started");
  if (!core.settings.handler) return Error("RTSP server has no request handler");
  const std::string& address = core.settings.listenAddress;
  const auto port = parseListenPort(address);
  if (!port) return Error("listen tcp: address " + address + ": invalid port");

  core.io = std::make_unique<net::IoThreads>(net::threadsFor(2, 8));
  server.acceptor.emplace(core.io->first());
  if (Status opened = openListener(*server.acceptor, *port); !opened) {
    server.acceptor.reset();
    core.io.reset();
    return opened.error().wrapped("listen tcp " + address + ": ");
  }
  server.port = server.acceptor->local_endpoint().port();
  server.acceptRetryTimer.emplace(server.acceptor->get_executor());
  core.running.store(true);
  asio::co_spawn(server.acceptor->get_executor(), acceptLoop(server), asio::detached);
  return success();
}

Error Server::wait() {
  std::unique_lock lock(impl_->stopMu);
  impl_->stopChanged.wait(lock, [this] { return impl_->stopped; });
  return impl_->stopError;
}

void Server::close() {
  Impl& server = *impl_;
  {
    std::lock_guard lock(server.stopMu);
    if (server.closed) return;
    server.closed = true;
  }
  markStopped(server, Error("RTSP server closed"));
  // A server that never started has no threads or acceptor, so there is nothing more to close.
  if (!server.core->io) return;

  std::vector<std::shared_ptr<detail::Connection>> open;
  {
    std::lock_guard lock(server.core->connectionsMu);
    server.core->closing = true;
    for (auto& [key, connection] : server.core->connections) {
      if (auto alive = connection.lock()) open.push_back(std::move(alive));
    }
  }
  // The acceptor and retry timer are touched only on their own executor; closing them ends
  // acceptLoop.
  asio::post(server.acceptor->get_executor(), [&server] {
    boost::system::error_code ignored;
    server.acceptor->close(ignored);
    server.acceptRetryTimer->cancel();
  });
  for (const auto& connection : open) connection->close();
  open.clear();
  // Every task ends once its socket and timers are closed; then the threads do.
  server.core->io->join();
  server.core->stderrLines.stop();
}

bool Server::running() const { return impl_->core->running.load(); }

std::uint16_t Server::port() const { return impl_->port; }

}  // namespace veltra::rtsp
