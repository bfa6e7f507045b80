// CPU seconds this process has used, every thread together: what tells a
// sleeping thread from a spinning one. In a file of its own, so that no
// test sees the system headers it needs.
#pragma once

namespace fw::testing {

double CpuSeconds();

}  // namespace fw::testing
