// The text of the box that reports a port that cannot be opened: the fixed
// first line, then a German line that says why and what helps, with the
// names of the tools of the system the program runs on (its back end's
// SystemTerms).
#pragma once

#include <string>
#include <string_view>

#include "platform/SerialDevice.h"
#include "platform/System.h"
#include "platform/SystemTerms.h"

namespace fw::serial {

inline constexpr char kOpenFailedText[] = "Kann ComPort nicht öffnen!";

// The box's caption: on Windows the program's name, which the task bar
// shows for the box; elsewhere "Error", as it always was.
std::string_view OpenFailedCaption(platform::System system = platform::ThisSystem());

std::string OpenFailureText(const platform::OpenResult& result,
                            const platform::SystemTerms& terms = platform::ThisSystemTerms());

// A device path as its users name it: on Windows "COM10" for the
// "\\.\COM10" that the system opens, elsewhere the path as it is.
std::string DeviceNameForUser(std::string_view path,
                              const platform::SystemTerms& terms = platform::ThisSystemTerms());

}  // namespace fw::serial
