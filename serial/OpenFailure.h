// The text of the box that reports a port that cannot be opened: the fixed
// first line, then a German line that says why and what helps.
#pragma once

#include <string>

#include "platform/SerialDevice.h"

namespace fw::serial {

inline constexpr char kOpenFailedText[] = "Kann ComPort nicht öffnen!";
inline constexpr char kOpenFailedCaption[] = "Error";

std::string OpenFailureText(const platform::OpenResult& result);

}  // namespace fw::serial
