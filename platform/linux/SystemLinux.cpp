#include "platform/System.h"

namespace fw::platform {

System ThisSystem() noexcept {
  return System::Linux;
}

}  // namespace fw::platform
