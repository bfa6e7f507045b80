#include "transfer/Compare.h"

#include <algorithm>

namespace fw::transfer {

CompareReport CompareImages(std::span<const std::uint8_t> expected,
                            std::span<const std::uint8_t> found) {
  CompareReport report;
  report.expectedSize = expected.size();
  report.foundSize = found.size();
  const std::size_t common = std::min(expected.size(), found.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (expected[i] == found[i]) continue;
    ++report.differing;
    if (report.first.size() < CompareReport::kShown) {
      report.first.push_back({i, expected[i], found[i]});
    }
  }
  return report;
}

}  // namespace fw::transfer
