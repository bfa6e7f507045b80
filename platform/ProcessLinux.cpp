#include <unistd.h>

#include <array>

#include "platform/Process.h"

namespace fw::platform {

std::string ExecutablePath() {
  std::array<char, 4096> buf{};
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace fw::platform
