// Process seam: facts about the running program that the platform reports.
#pragma once

#include <string>

namespace fw::platform {

// Full path of the running executable; empty if the platform cannot tell.
std::string ExecutablePath();

}  // namespace fw::platform
