// The comparison of two memory images and what the user reads of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/Compare.h"
#include "transfer/StatusTexts.h"

namespace fw::transfer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 0x00..0xFF and round again: every offset has a byte of its own.
Bytes Counting(std::size_t n) {
  Bytes b(n);
  // The cast keeps the low eight bits, so a byte repeats every 256 offsets: offset 0x12 holds
  // 0x12, and offset 2049 (0x0801) holds 0x01. The expected bytes in the tables below are worked
  // out this way.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Takes the image by value, so the caller's copy stays as it was and one base image can serve many
// rows. Offsets are not checked: each must lie below the size of the image.
Bytes With(Bytes b, std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
  for (const auto& [at, value] : changes) b[at] = value;
  return b;
}

// Each row goes through CompareImages and then through status::Comparison, so the counted result
// and the German wording are held together. A change to either shows up here.
TEST(CompareImages, SaysWhetherAndWhereTwoImagesDiffer) {
  const Bytes file = Counting(2050);
  struct Case {
    const char* what;
    // The order matters: expected is the file's side and found the transmitter's, and the texts
    // call them "erwartet" and "gelesen".
    Bytes expected, found;
    std::size_t differing;
    // Offset, expected byte, found byte. No row lists more than three, even where 258 bytes
    // differ; the detail text gives the remainder as a number, 258 - 3 = 255.
    std::vector<ByteDifference> first;
    std::string text, detail;
  };
  // Only offsets that both images have count as differing. In the "longer" row 2050 bytes stand
  // against 258 and one of the shared bytes is changed, so the count is 1 and the 1792 extra bytes
  // show only in the sizes.
  const Case cases[] = {
      {"equal",
       file,
       file,
       0,
       {},
       "Sender und Datei stimmen überein.",
       "Der Sender hat 2050 Bytes gesendet, genau die der Datei."},
      {"one byte, the last",
       file,
       With(file, {{2049, 0x42}}),
       1,
       {{2049, 0x01, 0x42}},
       "1 Byte anders, bei 0x0801.",
       "1 von 2050 Bytes anders als in der Datei: 0x0801: erwartet 0x01, gelesen 0x42."},
      {"the first byte",
       file,
       With(file, {{0, 0xFF}}),
       1,
       {{0, 0x00, 0xFF}},
       "1 Byte anders, bei 0x0000.",
       "1 von 2050 Bytes anders als in der Datei: 0x0000: erwartet 0x00, gelesen 0xFF."},
      // The first three in order of offset, not of the change; the rest counted.
      {"many bytes",
       file,
       With(file, {{0x700, 0x55}, {0x12, 0x42}, {0x13, 0}, {0x20, 0xAB}}),
       4,
       {{0x12, 0x12, 0x42}, {0x13, 0x13, 0x00}, {0x20, 0x20, 0xAB}},
       "4 Bytes anders, ab 0x0012.",
       "4 von 2050 Bytes anders als in der Datei: 0x0012: erwartet 0x12, gelesen 0x42; 0x0013: "
       "erwartet 0x13, gelesen 0x00; 0x0020: erwartet 0x20, gelesen 0xAB und 1 weiteres."},
      {"every byte",
       Bytes(258, 0x00),
       Bytes(258, 0xFF),
       258,
       {{0, 0, 0xFF}, {1, 0, 0xFF}, {2, 0, 0xFF}},
       "258 Bytes anders, ab 0x0000.",
       "258 von 258 Bytes anders als in der Datei: 0x0000: erwartet 0x00, gelesen 0xFF; 0x0001: "
       "erwartet 0x00, gelesen 0xFF; 0x0002: erwartet 0x00, gelesen 0xFF und 255 weitere."},
      // One model's memory where the file holds all of them.
      {"shorter",
       file,
       Counting(258),
       0,
       {},
       "Sender: 258 statt 2050 Bytes.",
       "Der Sender hat 258 Bytes gesendet, die Datei hat 2050. Die ersten 258 Bytes stimmen "
       "überein."},
      {"longer, and different where both have bytes",
       Counting(258),
       With(file, {{7, 0}}),
       1,
       {{7, 7, 0}},
       "Sender: 2050 statt 258 Bytes.",
       "Der Sender hat 2050 Bytes gesendet, die Datei hat 258. In den ersten 258 Bytes ist 1 "
       "anders: 0x0007: erwartet 0x07, gelesen 0x00."},
      {"nothing against a file",
       file,
       {},
       0,
       {},
       "Sender: 0 statt 2050 Bytes.",
       "Der Sender hat 0 Bytes gesendet, die Datei hat 2050."},
      {"an empty file against bytes",
       {},
       Counting(3),
       0,
       {},
       "Sender: 3 statt 0 Bytes.",
       "Der Sender hat 3 Bytes gesendet, die Datei hat 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CompareReport r = CompareImages(c.expected, c.found);
    EXPECT_EQ(r.expectedSize, c.expected.size());
    EXPECT_EQ(r.foundSize, c.found.size());
    EXPECT_EQ(r.differing, c.differing);
    EXPECT_EQ(r.first, c.first);
    // Tied to the row's name, so renaming the first row breaks this check. The rows of unequal
    // length with no differing byte matter here: a count of 0 alone must not make two images
    // equal.
    EXPECT_EQ(r.Equal(), std::string(c.what) == "equal");
    const StatusText s = status::Comparison(r);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.detail, c.detail);
  }
}

// Two backups: the same report, in words about files.
TEST(CompareImages, TwoFilesAreNamedAsFiles) {
  const Bytes file = Counting(1024);
  struct Case {
    Bytes first, second;
    std::string text, detail;
  };
  // 0x3FF is the last offset of 1024 bytes and holds 0xFF. Counting(3072) begins with the same
  // 1024 bytes as the file, so the third row differs in length alone.
  const Case cases[] = {
      {file, file, "Die Dateien sind gleich.", "Beide Dateien haben dieselben 1024 Bytes."},
      {file, With(file, {{0x3FF, 0}}), "1 Byte anders, bei 0x03FF.",
       "1 von 1024 Bytes anders als in der ersten Datei: 0x03FF: erwartet 0xFF, gelesen 0x00."},
      {file, Counting(3072), "2. Datei: 3072 statt 1024 Bytes.",
       "Die zweite Datei hat 3072 Bytes, die erste 1024. Die ersten 1024 Bytes stimmen überein."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StatusText s =
        status::Comparison(CompareImages(c.first, c.second), status::Compared::Files);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.detail, c.detail);
  }
}

// With no bytes on either side there is nothing to differ and the sizes agree, so this is equality
// and not a length fault.
TEST(CompareImages, TwoEmptyImagesAreEqual) {
  const CompareReport r = CompareImages({}, {});
  EXPECT_TRUE(r.Equal());
  EXPECT_EQ(r.differing, 0u);
  EXPECT_TRUE(r.first.empty());
}

}  // namespace
}  // namespace fw::transfer
