// Relay messages that a hostile or broken cloud might send, for checking
// that the program survives them with bounded memory.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace veltra::cloudsim {

enum class Hostile {
  DeepJson,   // a video header nested 300,000 arrays deep
  TinyUnits,  // 2,000,000 NAL units of 3 bytes in one message (12 MB)
  HugeVps,    // a VPS of 1 MiB
};

// The name used on the command line and in events: "deep-json",
// "tiny-units", "huge-vps".
std::string_view hostileName(Hostile kind);
std::optional<Hostile> parseHostile(std::string_view name);

// One relay message of that kind. Its units are complete within the
// message (a short unit follows the last one), so the relay takes them all.
Bytes hostileMessage(Hostile kind);

}  // namespace veltra::cloudsim
