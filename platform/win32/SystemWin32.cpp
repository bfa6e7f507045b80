#include "platform/System.h"

namespace fw::platform {

System ThisSystem() noexcept {
  return System::Windows;
}

}  // namespace fw::platform
