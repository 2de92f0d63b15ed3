#include "rtsp/accept_errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cstring>

namespace veltra::rtsp {
namespace {

boost::system::error_code systemError(int value) {
  return {value, boost::system::system_category()};
}

TEST(AcceptErrors, PendingConnectionFaultsAndShortagesAreRetried) {
  for (int value : {ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH, ENONET, EPROTO, ENOPROTOOPT,
                    EOPNOTSUPP, ECONNABORTED, EPERM, EINTR, EAGAIN, EWOULDBLOCK, EMFILE, ENFILE,
                    ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(isTemporaryAcceptError(systemError(value))) << std::strerror(value);
  }
  // Asio's own names for some of them are the same codes.
  EXPECT_TRUE(isTemporaryAcceptError(boost::asio::error::connection_aborted));
  EXPECT_TRUE(isTemporaryAcceptError(boost::asio::error::network_down));
  EXPECT_TRUE(isTemporaryAcceptError(make_error_code(boost::system::errc::no_buffer_space)));
}

TEST(AcceptErrors, AFailedListenerIsNotRetried) {
  for (int value : {EBADF, EINVAL, ENOTSOCK, EFAULT, ECANCELED}) {
    EXPECT_FALSE(isTemporaryAcceptError(systemError(value))) << std::strerror(value);
  }
  // The same numbers in another category mean something else.
  EXPECT_FALSE(isTemporaryAcceptError({EINTR, boost::asio::error::get_misc_category()}));
  EXPECT_FALSE(isTemporaryAcceptError(boost::asio::error::eof));
}

}  // namespace
}  // namespace veltra::rtsp
