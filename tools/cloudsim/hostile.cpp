#include "cloudsim/hostile.h"

#include <string>

#include "feeder/feeder.h"

namespace veltra::cloudsim {
namespace {

constexpr std::size_t deepJsonLevels = 300'000;
constexpr std::size_t tinyUnitCount = 2'000'000;
constexpr std::size_t hugeVpsSize = 1 << 20;

void appendStartCode(Bytes& out) { out.insert(out.end(), {0x00, 0x00, 0x01}); }

// An access unit delimiter: ends the unit before it, and is held back itself.
void appendClosingUnit(Bytes& out) {
  appendStartCode(out);
  out.insert(out.end(), {0x46, 0x01, 0x50});
}

Bytes deepJson() {
  const std::string header = R"({"sync":)" + std::string(deepJsonLevels, '[') + std::string(deepJsonLevels, ']') + "}";
  Bytes payload;
  appendClosingUnit(payload);
  feeder::MessageOptions options;
  options.headerJson = header;
  return feeder::relayMessage(payload, options);
}

// Trailing slices (type 1), each a two-byte header and one byte.
Bytes tinyUnits() {
  Bytes payload;
  payload.reserve(tinyUnitCount * 6 + 6);
  for (std::size_t i = 0; i < tinyUnitCount; ++i) {
    appendStartCode(payload);
    payload.insert(payload.end(), {0x02, 0x01, 0xD0});
  }
  appendClosingUnit(payload);
  return feeder::relayMessage(payload);
}

// A VPS header and 1 MiB of bytes that hold no start code.
Bytes hugeVps() {
  Bytes payload;
  appendStartCode(payload);
  payload.insert(payload.end(), {0x40, 0x01});
  payload.insert(payload.end(), hugeVpsSize, 0x5A);
  appendClosingUnit(payload);
  return feeder::relayMessage(payload);
}

}  // namespace

std::string_view hostileName(Hostile kind) {
  switch (kind) {
    case Hostile::DeepJson: return "deep-json";
    case Hostile::TinyUnits: return "tiny-units";
    case Hostile::HugeVps: return "huge-vps";
  }
  return "?";
}

std::optional<Hostile> parseHostile(std::string_view name) {
  for (Hostile kind : {Hostile::DeepJson, Hostile::TinyUnits, Hostile::HugeVps}) {
    if (hostileName(kind) == name) return kind;
  }
  return std::nullopt;
}

Bytes hostileMessage(Hostile kind) {
  switch (kind) {
    case Hostile::DeepJson: return deepJson();
    case Hostile::TinyUnits: return tinyUnits();
    case Hostile::HugeVps: return hugeVps();
  }
  return {};
}

}  // namespace veltra::cloudsim
