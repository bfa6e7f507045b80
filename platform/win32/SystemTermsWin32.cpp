#include "platform/SystemTerms.h"

namespace fw::platform {

const SystemTerms& ThisSystemTerms() noexcept {
  // The names a German Windows shows.
  static const SystemTerms terms = [] {
    SystemTerms t;
    t.system = System::Windows;
    t.deviceManager = "Geräte-Manager";
    t.portsSection = "Anschlüsse (COM & LPT)";
    t.devicePathPrefix = "\\\\.\\";
    return t;
  }();
  return terms;
}

}  // namespace fw::platform
