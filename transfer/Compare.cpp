/*
 * Compares two memory images offset by offset and reads an image file whole under a size limit.
 * Both are free functions without shared state, and the vector one fills can be handed to the
 * other as a span.
 */
#include "transfer/Compare.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/FileSystem.h"

namespace fw::transfer {

CompareReport CompareImages(std::span<const std::uint8_t> expected,
                            std::span<const std::uint8_t> found) {
  CompareReport report;
  report.expectedSize = expected.size();
  report.foundSize = found.size();
  // Bytes beyond the shorter image are not counted as differing. Images of 4 and 6 bytes that
  // agree in the first 4 give differing 0, and only the sizes make Equal() false.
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

ImageRead ReadImageFile(const std::string& utf8Path, std::size_t limit,
                        std::vector<std::uint8_t>& bytes) {
  namespace fs = std::filesystem;
  const fs::path path = platform::PathFromUtf8(utf8Path);
  std::error_code ec;
  // Only a plain file has a size; a pipe would block the front end.
  if (!fs::is_regular_file(path, ec)) return ImageRead::NoFile;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return ImageRead::NoFile;
  // A file of exactly `limit` bytes still passes. Up to here `bytes` is untouched, so the caller
  // keeps its old contents on these returns.
  if (size > limit) return ImageRead::TooLarge;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return ImageRead::NoFile;
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return ImageRead::NoFile;
  return ImageRead::Ok;
}

}  // namespace fw::transfer
