// What the Win32 serial back end must do on any real port, shared by the
// tests under wine (COM1 on the simulator's pseudo-terminal) and the
// hardware test program (a port named by FUNKWART_HW_PORT). Wine cannot
// support some of it; there those checks skip with the reason.
#pragma once

#include <string>

namespace fw::testing {

// The port the checks open; empty: they skip.
std::string PortUnderTest();
// Why the port is missing, for the skip message.
std::string MissingPortReason();

// Running under wine rather than Windows.
bool UnderWine();

}  // namespace fw::testing
