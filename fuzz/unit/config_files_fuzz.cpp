// The text of config.json and video.json: reading never crashes, and a
// camera list that was read is saved in a form that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "unit/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseConfigText(text);
  const std::vector<Video> videos = parseVideoListText(text);
  if (parseVideoListText(videoListText(videos)) != videos) std::abort();
  return 0;
}
