// The program's one output channel for messages: FmtPrint writes one line on
// standard output, "<local date and time>: <message>\n", with one write.
//
//   FmtPrint("no videos configured");                 // one value: printed literally
//   FmtPrint("RTSP server listening on %s", address);  // first value is the format
//   FmtPrint("%s websocket forward failed: %v", video.Name, error);
//
// Formats understand %s, %v and %d (and %% for a percent sign). With two or
// more values whose first is not text, the whole list is printed as "[a b]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace veltra {

// A byte sequence handed to FmtPrint; printed as text made of the same bytes.
struct ByteView {
  std::string_view bytes;
};

class LogValue {
 public:
  enum class Kind { Text, Bytes, Error, Integer, Boolean, List };

  LogValue(std::string_view text) : kind_(Kind::Text), text_(text) {}  // NOLINT
  LogValue(const std::string& text) : kind_(Kind::Text), text_(text) {}  // NOLINT
  LogValue(const char* text) : kind_(Kind::Text), text_(text) {}  // NOLINT
  LogValue(ByteView bytes) : kind_(Kind::Bytes), text_(bytes.bytes) {}  // NOLINT
  LogValue(const Error& error) : kind_(Kind::Error), text_(error.message()) {}  // NOLINT
  LogValue(bool value) : kind_(Kind::Boolean), integer_(value) {}  // NOLINT
  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool> && !std::is_same_v<Int, char>)
  LogValue(Int value) : kind_(Kind::Integer), integer_(static_cast<long long>(value)) {}  // NOLINT
  LogValue(std::vector<LogValue> list) : kind_(Kind::List), list_(std::move(list)) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  long long integer() const { return integer_; }
  const std::vector<LogValue>& list() const { return list_; }

  // processArgs: a byte sequence becomes text made of the same bytes.
  LogValue asProcessed() const;

 private:
  Kind kind_;
  std::string text_;
  long long integer_ = 0;
  std::vector<LogValue> list_;
};

// Builds the line for `values` with the given 19-character time stamp (no
// newline handling beyond the format's own). Exposed for tests.
std::string formatLogLine(std::string_view timeStamp, const std::vector<LogValue>& values);

// The local wall-clock time as "YYYY-MM-DD hh:mm:ss".
std::string localTimeStamp();

void fmtPrintValues(const std::vector<LogValue>& values);

template <class... Values>
void FmtPrint(const Values&... values) {
  fmtPrintValues(std::vector<LogValue>{LogValue(values)...});
}

}  // namespace veltra
