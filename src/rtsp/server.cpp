#include "rtsp/server.h"

namespace veltra::rtsp {

struct Server::Impl {
  ServerSettings settings;
};
struct Stream::Impl {
  SessionDescription description;
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(Impl{std::move(settings)})) {}
Server::~Server() = default;
Status Server::start() { return Error("rtsp server: not built yet"); }
Error Server::wait() { return Error("rtsp server: not built yet"); }
void Server::close() {}
bool Server::running() const { return false; }
std::uint16_t Server::port() const { return 0; }

Stream::Stream(Server&, SessionDescription description)
    : impl_(std::make_shared<Impl>(Impl{std::move(description)})) {}
Stream::~Stream() = default;
Status Stream::initialize() { return Error("rtsp stream: not built yet"); }
const SessionDescription& Stream::description() const { return impl_->description; }
std::uint32_t Stream::ssrc(const H265Format&) const { return 0; }
Status Stream::writePacket(const Media&, rtp::Packet, std::chrono::system_clock::time_point) {
  return Error("rtsp stream: not built yet");
}

}  // namespace veltra::rtsp
