// A streaming Base64 decoder (RFC 4648, standard alphabet) for text that
// arrives in arbitrary pieces, such as the body of an RTSP-over-HTTP POST.
//
// The stream is a run of 4-character quanta. Whitespace (blank, tab, CR, LF)
// may appear anywhere, also inside a quantum, and is skipped. A quantum may
// end in "=" padding ("xx==" or "xxx=") also in the middle of the stream,
// because senders encode each message on its own and send the results one
// after the other; the next quantum then starts afresh. Everything else is
// an error: a character outside the alphabet, padding before the second
// data character of a quantum ("=", "x=", "x==="), or data where a quantum
// still owes a second "=" ("xx=x"). Unused bits of a padded quantum are
// ignored. At most three characters are pending between pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veltra {

class Base64StreamDecoder {
 public:
  // Decodes `text`, appending to `out` each byte as soon as its bits are
  // known. On an error, the bytes before the faulty character have been
  // appended; the decoder then stays failed: every later call returns the
  // same error and appends nothing.
  Status feed(std::string_view text, std::string& out);

  // Whether the stream may end here: no quantum has been begun but not
  // finished. Fails with the decoder's error when it has failed.
  Status finish() const;

  bool failed() const { return error_.has_value(); }

 private:
  Status fail(std::string_view what, char c);

  std::uint32_t bits_ = 0;     // 6 bits per data character of the quantum
  std::size_t filled_ = 0;     // characters of the current quantum, 0..3
  bool awaitingPad_ = false;   // "xx=" seen: the quantum owes one more "="
  std::uint64_t offset_ = 0;   // characters read, for error texts
  std::optional<Error> error_;
};

}  // namespace veltra
