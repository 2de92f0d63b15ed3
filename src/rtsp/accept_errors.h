// Which failures of accept() leave the listener usable.
#pragma once

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace veltra::rtsp {

// True for failures that concern one pending connection or a passing
// shortage of resources: the listener waits a moment and accepts again.
// Anything else means the listening socket itself has failed.
//
// Linux hands the network errors of a connection still in the queue to
// accept() (an interface going down, an ICMP error, a reset), and a firewall
// rule may refuse one connection with EPERM; none of them says anything
// about the listener.
inline bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    return false;
  }
  switch (ec.value()) {
    // The pending connection's own network errors.
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EPROTO:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ECONNABORTED:
    case EPERM:
    // Interrupted, or nothing to accept after all.
    case EINTR:
    case EAGAIN:
    // Out of descriptors or memory for now.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace veltra::rtsp
