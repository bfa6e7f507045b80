/*
 * Supplies the Linux values of system-dependent terms as one constant table, built on the first
 * call and returned by reference from then on.
 */
#include "platform/SystemTerms.h"

namespace fw::platform {

const SystemTerms& ThisSystemTerms() noexcept {
  // Debian's and its derivatives' names: apt, the dialout group.
  static const SystemTerms terms = [] {
    SystemTerms t;
    t.system = System::Linux;
    t.kernelLogCommand = "journalctl -k";
    t.deviceRules = "udev";
    // {group} stays literal text here; nothing in this function fills it in.
    t.groupRule = "GROUP=\"{group}\", MODE=\"0660\"";
    t.serialGroup = "dialout";
    t.administrator = "root";
    t.brailleService = "brltty";
    t.brailleServiceRemoval = "sudo apt remove brltty";
    t.modemProbe = "ModemManager";
    t.modemProbeIgnoreRule = "ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
    return t;
  }();
  return terms;
}

}  // namespace fw::platform
