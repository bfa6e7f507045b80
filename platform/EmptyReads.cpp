#include "platform/EmptyReads.h"

#include <cstdint>

namespace fw::platform {

namespace {

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

}  // namespace

bool EmptyReadEndedEarly(const Timeouts& t, std::chrono::milliseconds waited) noexcept {
  if (t.readInterval == kMaxDword && t.readMultiplier == 0 && t.readConstant == 0) {
    return false;  // meant to return at once with what is there
  }
  std::uint64_t total = 0;
  if (t.readInterval == kMaxDword && t.readMultiplier == kMaxDword && t.readConstant != 0 &&
      t.readConstant != kMaxDword) {
    total = t.readConstant;  // at the first byte, or after the constant
  } else {
    total = std::uint64_t{t.readMultiplier} + t.readConstant;  // one byte
  }
  // Both totals 0: the read waits until a byte comes, so it never ends empty.
  if (total == 0) return true;
  return waited.count() < 0 || static_cast<std::uint64_t>(waited.count()) < total / 2;
}

bool QuickEmptyReads::Accept(const Timeouts& timeouts, std::chrono::milliseconds waited) noexcept {
  if (!EmptyReadEndedEarly(timeouts, waited)) {
    inARow_ = 0;
    return true;
  }
  return ++inARow_ < kLimit;
}

}  // namespace fw::platform
