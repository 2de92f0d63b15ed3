#include "cloudcodec/escape.h"

namespace veltra {

std::string jsEscape(std::string_view text) { return std::string(text); }
std::string jsUnescape(std::string_view text) { return std::string(text); }

}  // namespace veltra
