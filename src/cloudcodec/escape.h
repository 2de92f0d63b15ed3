// The video cloud's escape form ("%XX" and "%uXXXX"), on code points.
#pragma once

#include <string>
#include <string_view>

namespace veltra {

std::string jsEscape(std::string_view text);
std::string jsUnescape(std::string_view text);

}  // namespace veltra
