// Connected TCP socket pairs on loopback, for the floors the benchmarks
// measure against: a bare sender on one end, a reader on the other.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace veltra::bench {

struct LoopbackPairs {
  std::vector<int> receivers;  // the players' ends
  std::vector<int> senders;

  explicit LoopbackPairs(std::size_t count) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener, 1024);
    for (std::size_t i = 0; i < count; ++i) {
      receivers.push_back(::socket(AF_INET, SOCK_STREAM, 0));
      ::connect(receivers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      senders.push_back(::accept(listener, nullptr, nullptr));
    }
    ::close(listener);
  }
  ~LoopbackPairs() {
    for (int fd : receivers) ::close(fd);
    for (int fd : senders) ::close(fd);
  }
  LoopbackPairs(const LoopbackPairs&) = delete;
  LoopbackPairs& operator=(const LoopbackPairs&) = delete;

  // Ends every sender's side, so that readers blocked in recv() return.
  void shutDownSenders() {
    for (int fd : senders) ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace veltra::bench
