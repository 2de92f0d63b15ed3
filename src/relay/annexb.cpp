#include "relay/annexb.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace veltra {
namespace {

constexpr std::size_t tailSize = 4;

// Every complete unit of `data` and what must wait: see extractCompleteAnnexBNalus.
AnnexBSplit extractFrom(ByteSpan data) {
  AnnexBSplit split;
  const std::ptrdiff_t first = findStartCode(data, 0);
  if (first < 0) {
    split.pending = data.last(std::min(tailSize, data.size()));
    return split;
  }
  std::size_t pos = static_cast<std::size_t>(first);
  for (;;) {
    const std::size_t naluStart = pos + startCodeLen(data.subspan(pos));
    const std::ptrdiff_t next = findStartCode(data, naluStart);
    if (next < 0) {
      split.pending = data.subspan(pos);
      return split;
    }
    const auto nextPos = static_cast<std::size_t>(next);
    if (nextPos > naluStart) split.nalus.push_back(data.subspan(naluStart, nextPos - naluStart));
    pos = nextPos;
  }
}

bool isForwardableType(int type) { return type <= 35 || type == 39 || type == 40; }

}  // namespace

// Looks for the 01 that ends a start code with a memchr-speed scan, then
// checks the zeros in front of it. Any start code ends in a 01, and the first
// 01 preceded by two zeros gives the earliest start position: a start code
// ending later cannot begin before this one's first zero.
std::ptrdiff_t findStartCode(ByteSpan data, std::size_t offset) {
  const std::size_t size = data.size();
  if (offset > size || size - offset < 3) return -1;
  const std::uint8_t* base = data.data();
  std::size_t one = offset + 2;
  while (one < size) {
    const void* hit = std::memchr(base + one, 0x01, size - one);
    if (hit == nullptr) return -1;
    one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[one - 1] == 0 && base[one - 2] == 0) {
      if (one >= offset + 3 && base[one - 3] == 0) return static_cast<std::ptrdiff_t>(one - 3);
      return static_cast<std::ptrdiff_t>(one - 2);
    }
    ++one;
  }
  return -1;
}

std::size_t startCodeLen(ByteSpan data) {
  return data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1 ? 4 : 3;
}

Bytes keepTail(ByteSpan data) { return cloneBytes(data.last(std::min(tailSize, data.size()))); }

int hevcNALUType(ByteSpan nalu) { return nalu.empty() ? 0 : (nalu[0] >> 1) & 0x3F; }

bool isForwardableHEVCNALU(ByteSpan nalu) {
  return nalu.size() >= 2 && isForwardableType(hevcNALUType(nalu));
}

Bytes cloneBytes(ByteSpan src) { return Bytes(src.begin(), src.end()); }

AnnexBSplit extractCompleteAnnexBNalus(ByteSpan data) { return extractFrom(data); }

rtp::Nalu NaluList::at(std::size_t index) const {
  if (hasHead_) {
    if (index == 0) return rtp::Nalu(headPieces_.front(), std::span(headPieces_).subspan(1));
    --index;
  }
  const Unit unit = units_[index];
  return payload_.subspan(unit.offset, unit.size);
}

std::vector<Bytes> NaluList::copies() const {
  std::vector<Bytes> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(at(i).toBytes());
  return out;
}

void NaluList::clear() {
  payload_ = {};
  hasHead_ = false;
  headPieces_.clear();
  headOwners_.clear();
  units_.clear();
}

// Walks the start codes of the stream from where the last payload ended: the
// unit carried over ends at the first one, each later one ends a unit that
// lies within the payload, and the unit after the last one is carried over.
const NaluList& hevcAnnexBSanitizer::PushNALUs(ByteSpan payload,
                                               const std::shared_ptr<const std::string>& message) {
  list_.clear();
  if (payload.empty()) return list_;
  list_.payload_ = payload;

  std::optional<StartCode> code = startCodeAcrossBoundary(payload);
  if (!code) {
    const std::ptrdiff_t first = findStartCode(payload, 0);
    if (first >= 0) code = StartCode{first, startCodeLen(payload.subspan(static_cast<std::size_t>(first)))};
  }
  std::optional<std::size_t> bodyInPayload;  // start of a unit that began in this payload
  while (code) {
    if (bodyInPayload) {
      addUnit(payload, *bodyInPayload, static_cast<std::size_t>(code->at));
    } else if (unitOpen_) {
      finishCarriedUnit(payload, code->at);
    }
    unitOpen_ = true;
    openStartCode_ = code->length;
    bodyInPayload = static_cast<std::size_t>(code->at + static_cast<std::ptrdiff_t>(code->length));
    const std::ptrdiff_t next = findStartCode(payload, *bodyInPayload);
    code.reset();
    if (next >= 0) code = StartCode{next, startCodeLen(payload.subspan(static_cast<std::size_t>(next)))};
  }

  if (bodyInPayload) {
    resetOpenUnit();
    unitOpen_ = true;
    carryOver(payload.subspan(*bodyInPayload), message);
  } else if (unitOpen_) {
    carryOver(payload, message);
  }
  if (unitOpen_ && openStartCode_ + openSize_ > maxHEVCPendingBytes) {
    // The unit is lost; the stream resynchronises at the next start code.
    resetOpenUnit();
  }
  rememberTail(payload);
  return list_;
}

// A start code that begins in the last bytes before `payload` and ends in
// it. Those before it were all found with the earlier payloads.
std::optional<hevcAnnexBSanitizer::StartCode> hevcAnnexBSanitizer::startCodeAcrossBoundary(ByteSpan payload) const {
  const std::size_t back = std::min<std::size_t>(3, tail_.size());
  if (back == 0) return std::nullopt;
  std::array<std::uint8_t, 6> window{};
  std::copy(tail_.end() - static_cast<std::ptrdiff_t>(back), tail_.end(), window.begin());
  const std::size_t front = std::min<std::size_t>(3, payload.size());
  std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(front),
            window.begin() + static_cast<std::ptrdiff_t>(back));
  const ByteSpan joined = ByteSpan(window).first(back + front);
  for (std::ptrdiff_t at = findStartCode(joined, 0); at >= 0 && static_cast<std::size_t>(at) < back;
       at = findStartCode(joined, static_cast<std::size_t>(at) + 1)) {
    const std::size_t length = startCodeLen(joined.subspan(static_cast<std::size_t>(at)));
    if (static_cast<std::size_t>(at) + length > back) {
      return StartCode{at - static_cast<std::ptrdiff_t>(back), length};
    }
  }
  return std::nullopt;
}

// The carried-over unit ends at `end` (relative to the payload; negative when
// the start code after it began before the payload). It becomes the list's
// first unit, still made of the pieces it arrived in.
void hevcAnnexBSanitizer::finishCarriedUnit(ByteSpan payload, std::ptrdiff_t end) {
  if (end < 0) trimOpenUnit(static_cast<std::size_t>(-end));
  std::vector<ByteSpan>& pieces = list_.headPieces_;
  for (Piece& piece : open_) {
    pieces.push_back(piece.bytes);
    list_.headOwners_.push_back(std::move(piece.owner));
  }
  if (end > 0) pieces.push_back(payload.first(static_cast<std::size_t>(end)));
  const std::size_t size = openSize_ + static_cast<std::size_t>(std::max<std::ptrdiff_t>(end, 0));
  list_.hasHead_ = size >= 2 && isForwardableType((pieces.front().front() >> 1) & 0x3F);
  if (!list_.hasHead_) {
    pieces.clear();
    list_.headOwners_.clear();
  }
  open_.clear();
  spill_.reset();
  openSize_ = 0;
  unitOpen_ = false;
}

void hevcAnnexBSanitizer::addUnit(ByteSpan payload, std::size_t begin, std::size_t end) {
  if (end <= begin) return;  // back-to-back start codes
  const ByteSpan unit = payload.subspan(begin, end - begin);
  if (!isForwardableHEVCNALU(unit)) return;
  // Payloads are single messages, far below 4 GiB.
  list_.units_.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(unit.size())});
}

// The open unit's bytes in this payload wait for the next one. The first
// piece keeps its message alive rather than being copied; so do later ones
// that make up most of their message (the unit runs through it). Anything
// else, and any piece beyond a few, is copied so that small pieces cannot pin
// large messages.
void hevcAnnexBSanitizer::carryOver(ByteSpan bytes, const std::shared_ptr<const std::string>& message) {
  constexpr std::size_t maxRetainedPieces = 8;
  if (bytes.empty()) return;
  openSize_ += bytes.size();
  const bool lastIsSpill = !open_.empty() && spill_ && open_.back().owner == spill_;
  const bool retain = message && !lastIsSpill && open_.size() < maxRetainedPieces &&
                      (open_.empty() || 2 * bytes.size() >= message->size());
  if (retain) {
    open_.push_back({bytes, message});
  } else {
    copyIntoSpill(bytes);
  }
}

void hevcAnnexBSanitizer::copyIntoSpill(ByteSpan bytes) {
  const bool lastIsSpill = !open_.empty() && spill_ && open_.back().owner == spill_;
  if (!lastIsSpill) {
    spill_ = std::make_shared<Bytes>();
    open_.push_back({ByteSpan(), spill_});
  }
  spill_->insert(spill_->end(), bytes.begin(), bytes.end());
  open_.back().bytes = ByteSpan(*spill_);
}

void hevcAnnexBSanitizer::trimOpenUnit(std::size_t n) {
  n = std::min(n, openSize_);
  openSize_ -= n;
  while (n > 0 && !open_.empty()) {
    ByteSpan& last = open_.back().bytes;
    if (last.size() > n) {
      last = last.first(last.size() - n);
      return;
    }
    n -= last.size();
    open_.pop_back();
  }
}

void hevcAnnexBSanitizer::resetOpenUnit() {
  open_.clear();
  spill_.reset();
  openSize_ = 0;
  unitOpen_ = false;
}

void hevcAnnexBSanitizer::rememberTail(ByteSpan payload) {
  constexpr std::size_t tailSize = 4;
  if (payload.size() >= tailSize) {
    tail_.assign(payload.end() - tailSize, payload.end());
    return;
  }
  tail_.insert(tail_.end(), payload.begin(), payload.end());
  if (tail_.size() > tailSize) tail_.erase(tail_.begin(), tail_.end() - tailSize);
}

Bytes hevcAnnexBSanitizer::pending() const {
  if (!unitOpen_) return tail_;
  Bytes bytes = openStartCode_ == 4 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  for (const Piece& piece : open_) bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
  return bytes;
}

}  // namespace veltra
