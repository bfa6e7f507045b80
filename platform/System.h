// Which system the program runs on, as the back end linked into it says.
// Advice names the system's own tools (the kernel's log and udev on Linux,
// the Device Manager on Windows) and devices by the names its users know,
// so the texts that give it ask here; nothing else depends on it.
#pragma once

namespace fw::platform {

enum class System { Linux, Windows };

System ThisSystem() noexcept;

}  // namespace fw::platform
