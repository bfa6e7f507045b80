// Process seam: facts about the running program and others that the
// platform reports. Nothing here fails: an answer the platform cannot give
// is the empty or cautious one.
#pragma once

#include <cstdint>
#include <string>

namespace fw::platform {

// Full path of the running executable; empty if the platform cannot tell.
std::string ExecutablePath();

// The folder where the user's programs keep their settings (on Linux
// $XDG_CONFIG_HOME, else ~/.config); empty if the platform cannot tell.
std::string UserConfigFolder();

// The name of this program's own folder in UserConfigFolder(), spelled as
// the system's programs spell theirs ("funkwart" on Linux, "Funkwart" on
// Windows).
std::string SettingsFolderName();

// The calling process's number, as names of temporary files carry it.
std::uint32_t CurrentProcessNumber();

// False only when no process with this number runs (one that exists but
// belongs to someone else runs).
bool ProcessRuns(std::uint32_t number);

}  // namespace fw::platform
