// A second floor for the camera benchmark, one that pays for the ingest too:
// a bare loop that reads one camera's live stream from the simulator over
// TLS with blocking reads (OpenSSL straight on the socket, no event loop, no
// coroutines), cuts the stream into WebSocket frames and sends each frame's
// payload to a player socket with one send. No screening, no reassembly, no
// RTP: what any relay of this stream has to do at the least.
#pragma once

#include <openssl/ssl.h>

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "cloudapi/client_identity.h"
#include "cloudapi/param_msg.h"
#include "support/cpu_time.h"
#include "support/loopback_pairs.h"
#include "unit/config.h"
#include "websocket/frame.h"
#include "websocket/handshake.h"

namespace veltra::bench {

struct IngestFloor {
  double cpuMsPerMB = 0;        // the loop's thread, per MB sent to the player
  double wakesPerMessage = 0;   // its voluntary context switches per message
};

namespace ingest_detail {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

inline long threadVoluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

inline int connectTcp(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

inline bool writeAll(SSL* ssl, std::string_view bytes) {
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// The size of the whole frame at `data` (header and payload) and where its
// payload starts, once `size` bytes hold it all; {0, 0} until then. Server
// frames are never masked.
inline std::pair<std::size_t, std::size_t> completeFrame(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return {0, 0};
  std::size_t headerSize = 2;
  std::uint64_t payloadSize = data[1] & 0x7f;
  if (payloadSize == 126) {
    headerSize = 4;
    if (size < headerSize) return {0, 0};
    payloadSize = (std::uint64_t{data[2]} << 8) | data[3];
  } else if (payloadSize == 127) {
    headerSize = 10;
    if (size < headerSize) return {0, 0};
    payloadSize = 0;
    for (int i = 2; i < 10; ++i) payloadSize = (payloadSize << 8) | data[i];
  }
  if (size - headerSize < payloadSize) return {0, 0};
  return {headerSize + payloadSize, headerSize};
}

}  // namespace ingest_detail

// Streams `video` from the live endpoint at `hostText` (trusting `caFile`)
// for `duration` once the first message arrived.
inline Result<IngestFloor> tlsIngestFloor(const std::string& hostText, const std::string& caFile,
                                          const Video& video, std::chrono::seconds duration) {
  using namespace ingest_detail;
  auto address = websocket::parseHostText(hostText);
  if (!address) return address.error();
  std::unique_ptr<SSL_CTX, SslDeleter> context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
    return Error("ingest floor: cannot load " + caFile);
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  const int fd = connectTcp(address->name, address->port);
  if (fd < 0) return Error("ingest floor: cannot connect to " + hostText);
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), address->name.c_str());
  SSL_set1_host(ssl.get(), address->name.c_str());
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeFd{fd};
  if (SSL_connect(ssl.get()) != 1) return Error("ingest floor: TLS handshake failed");

  const std::string key = websocket::newHandshakeKey();
  std::string parameterFrame;
  websocket::appendClientFrame(parameterFrame, websocket::Opcode::Text, true,
                               "_paramStr_=" + BuildParamMsg(video.Token, video.DeviceId, video.ChannelNo,
                                                             video.ShareId, video.RelayServer, video.Name),
                               {1, 2, 3, 4});
  if (!writeAll(ssl.get(), websocket::upgradeRequest(address->hostText, "/h5player/live", cloudapi::appUserAgent, key))) {
    return Error("ingest floor: cannot send the upgrade request");
  }

  // One buffer: the stream is cut into frames in place, and what is left of
  // an incomplete frame moves to the front before the next read.
  std::vector<std::uint8_t> buffer(32 << 20);
  std::size_t begin = 0;
  std::size_t end = 0;
  auto readMore = [&]() -> bool {
    if (begin == end) begin = end = 0;
    if (buffer.size() - end < (1 << 16)) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    const int got = SSL_read(ssl.get(), buffer.data() + end, static_cast<int>(std::min<std::size_t>(buffer.size() - end, 1 << 20)));
    if (got <= 0) return false;
    end += static_cast<std::size_t>(got);
    return true;
  };
  for (;;) {  // the answer's head
    const std::string_view seen(reinterpret_cast<const char*>(buffer.data()), end);
    if (const auto headEnd = seen.find("\r\n\r\n"); headEnd != std::string_view::npos) {
      if (!seen.starts_with("HTTP/1.1 101")) return Error("ingest floor: upgrade refused");
      begin = headEnd + 4;
      break;
    }
    if (!readMore()) return Error("ingest floor: no answer to the upgrade request");
  }
  if (!writeAll(ssl.get(), parameterFrame)) return Error("ingest floor: cannot send the parameter message");

  LoopbackPairs pair(1);
  std::thread reader([fd = pair.receivers[0]] {
    std::vector<char> sink(1 << 16);
    while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
  });
  std::uint64_t sent = 0;
  std::uint64_t messages = 0;
  bool started = false;
  double cpuBefore = 0;
  long switchesBefore = 0;
  std::chrono::steady_clock::time_point stopAt;
  while (!started || std::chrono::steady_clock::now() < stopAt) {
    if (!readMore()) break;
    for (;;) {
      const auto [frameSize, headerSize] = completeFrame(buffer.data() + begin, end - begin);
      if (frameSize == 0) break;
      const std::size_t payloadSize = frameSize - headerSize;
      if (!started) {  // the window opens with the first message
        started = true;
        cpuBefore = threadCpuSeconds();
        switchesBefore = threadVoluntarySwitches();
        stopAt = std::chrono::steady_clock::now() + duration;
      } else {
        sent += static_cast<std::uint64_t>(
            std::max<ssize_t>(0, ::send(pair.senders[0], buffer.data() + begin + headerSize, payloadSize, MSG_NOSIGNAL)));
        ++messages;
      }
      begin += frameSize;
    }
  }
  const double cpu = threadCpuSeconds() - cpuBefore;
  const long switches = threadVoluntarySwitches() - switchesBefore;
  pair.shutDownSenders();
  reader.join();
  if (messages == 0) return Error("ingest floor: no message arrived");
  return IngestFloor{1000 * cpu / (static_cast<double>(sent) / 1e6),
                     static_cast<double>(switches) / static_cast<double>(messages)};
}

}  // namespace veltra::bench
