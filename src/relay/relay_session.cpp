#include "relay/relay_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloudapi/client_identity.h"
#include "cloudapi/param_msg.h"
#include "net/tls.h"
#include "relay/access_unit.h"
#include "relay/annexb.h"
#include "relay/framing.h"
#include "rtp/h265_packetizer.h"
#include "unit/log.h"

namespace veltra {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Reads and forwards messages until reading fails; the error that ended it.
awaitable<Error> forwardMessages(websocket::Connection& connection, rtsp::Server& server, const Video& video,
                                 forwardDevice& fd) {
  // Per connection: bytes pending from the last connection are not joined
  // to this one's first message.
  hevcAnnexBSanitizer sanitizer;
  for (;;) {
    auto message = co_await connection.readMessage();
    if (!message) co_return message.error();
    // Shared, so that a unit still open at the message's end is carried to
    // the next message without copying its bytes.
    const auto data = std::make_shared<const std::string>(std::move(message->data));
    const std::optional<ByteSpan> payload = screenRelayMessage(asBytes(*data));
    if (!payload) continue;
    const NaluList& nalus = sanitizer.PushNALUs(*payload, data);
    if (!nalus.empty()) forwardH265AccessUnit(nalus, server, fd, video);
  }
}

awaitable<Error> requestAndForward(websocket::Connection& connection, rtsp::Server& server, const Video& video,
                                   forwardDevice& fd) {
  const std::string parameterMessage =
      "_paramStr_=" + BuildParamMsg(video.Token, video.DeviceId, video.ChannelNo, video.ShareId,
                                    video.RelayServer, video.Name);
  if (Status sent = co_await connection.writeText(parameterMessage); !sent) co_return sent.error();
  FmtPrint("%s connected, forwarding H265 directly", video.Name);
  co_return co_await forwardMessages(connection, server, video, fd);
}

awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

awaitable<Error> forwardHEVCAsRTSP(rtsp::Server& server, const Video& video, forwardDevice& fd,
                                   const RelaySettings& settings) {
  // A fresh context per connection reads the trust store anew.
  auto tls = net::makeClientTlsContext();
  if (!tls) co_return tls.error();
  auto dialed = co_await websocket::Connection::dial(video.WsHost, liveEndpointPath, cloudapi::appUserAgent,
                                                     **tls, settings.client);
  if (!dialed) co_return dialed.error();
  websocket::Connection& connection = **dialed;
  Error ended = co_await requestAndForward(connection, server, video, fd);
  co_await connection.close();
  co_return ended;
}

awaitable<void> runForwardStream(rtsp::Server& server, Config config, Video video,
                                 std::shared_ptr<forwardDevice> fd, RelaySettings settings) {
  (void)config;  // carried for the task's whole life, not read by the relay
  const Status initialised = [&] {
    std::lock_guard lock(fd->mu);
    rtp::H265Packetizer::Settings encoderSettings;  // SSRC and first sequence number drawn by init()
    encoderSettings.payloadType = 96;
    encoderSettings.maxPayloadSize = 1200;
    fd->h265Encoder = std::make_unique<rtp::H265Packetizer>(encoderSettings);
    return fd->h265Encoder->init();
  }();
  if (!initialised) {
    FmtPrint("%s init H265 RTP encoder failed: %v", video.Name, initialised.error());
    co_return;
  }
  for (;;) {
    const Error error = co_await forwardHEVCAsRTSP(server, video, *fd, settings);
    FmtPrint("%s websocket forward failed: %v", video.Name, error);
    resetForwardTiming(*fd);
    FmtPrint("%s connection closed, reconnecting soon", video.Name);
    co_await pause(settings.reconnectPause);
  }
}

}  // namespace veltra
