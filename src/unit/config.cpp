#include "unit/config.h"

#include <cstdlib>

#include "cloud_settings.h"
#include "unit/log.h"

namespace veltra {

std::string defaultConfig() {
  std::string text = "{\n  \"host\": \":25678\",\n  \"mobile\": \"";
  text += cloud_settings::defaultConfigMobile;
  text += "\",\n  \"token\": \"";
  text += cloud_settings::defaultConfigToken;
  text += "\"\n}\n";
  return text;
}

LoadedConfig GetConfig() { return {}; }
void SaveVideoConfig(const std::vector<Video>&) {}
Result<Config> parseConfigText(std::string_view) { return Config{}; }
std::vector<Video> parseVideoListText(std::string_view) { return {}; }
std::string videoListText(const std::vector<Video>&) { return {}; }

}  // namespace veltra
