#include "https/gzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace veltra::https {
namespace {

std::string compress(const std::string& plain) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string coded(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(coded.data());
  zs.avail_out = static_cast<uInt>(coded.size());
  deflate(&zs, Z_FINISH);
  coded.resize(zs.total_out);
  deflateEnd(&zs);
  return coded;
}

TEST(Gunzip, DecodesSingleAndConcatenatedMembers) {
  const std::string big(100000, 'x');
  EXPECT_EQ(gunzip(compress("{\"a\":1}"), 1 << 20).value(), "{\"a\":1}");
  EXPECT_EQ(gunzip(compress(big), 1 << 20).value(), big);
  EXPECT_EQ(gunzip(compress("one,") + compress("two"), 1 << 20).value(), "one,two");
  EXPECT_EQ(gunzip("", 1 << 20).value(), "");
}

TEST(Gunzip, FailsOnDamagedTruncatedOrOversizedInput) {
  const std::string coded = compress(std::string(100000, 'x'));
  EXPECT_FALSE(gunzip("not gzip at all", 1 << 20).ok());
  EXPECT_FALSE(gunzip(coded.substr(0, coded.size() / 2), 1 << 20).ok());
  auto oversized = gunzip(coded, 1000);
  ASSERT_FALSE(oversized.ok());
  EXPECT_NE(oversized.error().message().find("larger than the limit"), std::string::npos);
}

}  // namespace
}  // namespace veltra::https
