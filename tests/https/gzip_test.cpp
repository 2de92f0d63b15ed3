/*
 * Checks gunzip against the test-support gzipCompress. It decodes one member, a 100,000-byte
 * member, two members joined end to end (as one string) and empty input (as empty output), and it
 * fails on junk, on a stream cut in half, and on output above the limit given as the second
 * argument.
 */
#include "https/gzip.h"

#include <gtest/gtest.h>

#include "https/test_server.h"

namespace veltra::https {
namespace {

using testsupport::gzipCompress;

TEST(Gunzip, DecodesSingleAndConcatenatedMembers) {
  const std::string big(100000, 'x');
  EXPECT_EQ(gunzip(gzipCompress("{\"a\":1}"), 1 << 20).value(), "{\"a\":1}");
  EXPECT_EQ(gunzip(gzipCompress(big), 1 << 20).value(), big);
  EXPECT_EQ(gunzip(gzipCompress("one,") + gzipCompress("two"), 1 << 20).value(), "one,two");
  EXPECT_EQ(gunzip("", 1 << 20).value(), "");
}

TEST(Gunzip, FailsOnDamagedTruncatedOrOversizedInput) {
  const std::string coded = gzipCompress(std::string(100000, 'x'));
  EXPECT_FALSE(gunzip("not gzip at all", 1 << 20).ok());
  EXPECT_FALSE(gunzip(coded.substr(0, coded.size() / 2), 1 << 20).ok());
  // The 100,000 decoded bytes exceed the limit of 1000, so the error text must name the limit.
  auto oversized = gunzip(coded, 1000);
  ASSERT_FALSE(oversized.ok());
  EXPECT_NE(oversized.error().message().find("larger than the limit"), std::string::npos);
}

}  // namespace
}  // namespace veltra::https
