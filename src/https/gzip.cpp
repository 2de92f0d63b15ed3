/*
 * Decompresses a gzip body, including several concatenated members, while capping the decompressed
 * size. Inflater owns the zlib stream and ends it on every return path; gunzip feeds the whole
 * input at once and drains output in 16 KiB chunks.
 */
#include "https/gzip.h"

#include <zlib.h>

#include <array>

namespace veltra::https {
namespace {

// zlib's automatic gzip header detection: window bits 15 plus 16.
constexpr int gzipWindowBits = 15 + 16;

class Inflater {
 public:
  // The zero-initialized stream leaves zlib's default allocators in place; inflateEnd runs only if
  // initialization succeeded.
  Inflater() { ok_ = inflateInit2(&stream_, gzipWindowBits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

Result<std::string> gunzip(std::string_view coded, std::size_t maxSize) {
  // Empty input counts as an empty body rather than a truncated stream.
  if (coded.empty()) return std::string();
  Inflater inflater;
  if (!inflater.ok()) return Error("gzip: cannot start the decoder");
  z_stream& zs = inflater.stream();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  zs.avail_in = static_cast<uInt>(coded.size());

  std::string plain;
  std::array<char, 16384> chunk;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(&zs, Z_NO_FLUSH);
    plain.append(chunk.data(), chunk.size() - zs.avail_out);
    // Checked after each chunk, so up to 16 KiB past maxSize is decoded before the error.
    if (plain.size() > maxSize) return Error("gzip: decompressed body is larger than the limit");
    if (status == Z_STREAM_END) {
      // Success needs the last member to end exactly at the end of the input; trailing bytes that
      // are not gzip make the next inflate call fail.
      if (zs.avail_in == 0) return plain;
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) return Error("gzip: cannot restart the decoder");
      continue;
    }
    // With fresh output space, no progress means the input ran out early.
    if (status == Z_BUF_ERROR) return Error("gzip: unexpected end of compressed data");
    if (status != Z_OK) {
      return Error(std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "invalid compressed data"));
    }
  }
}

}  // namespace veltra::https
