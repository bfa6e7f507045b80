// The line settings of the Win32 serial back end as a DCB: what Configure
// hands the driver and how it reads the driver's answer. Private to
// platform/win32; the judgement of that answer is in SerialWin32.h.
#pragma once

#include <windows.h>

#include "platform/SerialDevice.h"
#include "platform/win32/SerialWin32.h"

namespace fw::platform::win32 {

// The whole DCB for `settings`, every field set: nothing another program
// left (flow control, an error character) survives.
DCB DcbFor(const LineSettings& settings);

// What a DCB from GetCommState says, field by field.
SettingsReadBack ReadBackOf(const DCB& d);

}  // namespace fw::platform::win32
