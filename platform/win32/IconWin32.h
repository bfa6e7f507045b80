// Icons from the program's resources at the size the window shows them.
// Private to platform/win32.
#pragma once

#include <windows.h>

namespace fw::platform::win32 {

// The icon resource `id` of `module` at `size` pixels a side, valid while
// the module is loaded; null when there is none. Images stored as PNG are
// decoded here when the system's loader does not take them (wine's does
// not; Windows' has since Vista).
HICON LoadIconAtSize(HMODULE module, int id, int size);

}  // namespace fw::platform::win32
