// Two memory images side by side: what a file holds and what the
// transmitter sent, or two backups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fw::transfer {

struct ByteDifference {
  std::size_t offset = 0;
  std::uint8_t expected = 0;
  std::uint8_t found = 0;

  bool operator==(const ByteDifference&) const = default;
};

struct CompareReport {
  // How many bytes each image has.
  std::size_t expectedSize = 0;
  std::size_t foundSize = 0;
  // Bytes that differ among those both images have.
  std::size_t differing = 0;
  // The first few of them, in order: enough to find them in a hex view.
  std::vector<ByteDifference> first;

  static constexpr std::size_t kShown = 3;

  bool Equal() const { return expectedSize == foundSize && differing == 0; }
  bool SameSize() const { return expectedSize == foundSize; }
};

CompareReport CompareImages(std::span<const std::uint8_t> expected,
                            std::span<const std::uint8_t> found);

enum class ImageRead { Ok, NoFile, TooLarge };
// A plain file of at most `limit` bytes, read whole into `bytes`. NoFile
// for anything else (a folder, a pipe, a file that does not read to its end).
ImageRead ReadImageFile(const std::string& utf8Path, std::size_t limit,
                        std::vector<std::uint8_t>& bytes);

}  // namespace fw::transfer
