// The HTTPS origins of the four cloud services. Production takes them from
// the build settings; tests point them at a local server.
#pragma once

#include <string>

#include "cloud_settings.h"

namespace veltra::cloudapi {

struct ServiceOrigins {
  std::string login{cloud_settings::loginBase};
  std::string ticket{cloud_settings::ticketBase};
  std::string dispatcher{cloud_settings::dispatcherBase};
  std::string video{cloud_settings::videoBase};

  // Every service at the same origin, e.g. "https://localhost:4433".
  static ServiceOrigins allAt(const std::string& origin) { return {origin, origin, origin, origin}; }
};

}  // namespace veltra::cloudapi
