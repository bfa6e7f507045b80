#include "platform/EmptyReads.h"

namespace fw::platform {

bool EmptyReadEndedEarly(std::chrono::milliseconds total,
                         std::chrono::milliseconds waited) noexcept {
  if (total.count() <= 0) return false;  // meant to return at once with what is there
  return waited < total / 2;
}

bool QuickEmptyReads::Accept(std::chrono::milliseconds total,
                             std::chrono::milliseconds waited) noexcept {
  if (!EmptyReadEndedEarly(total, waited)) {
    inARow_ = 0;
    return true;
  }
  return ++inARow_ < kLimit;
}

}  // namespace fw::platform
