// Switches the reliability tests read from the environment.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace fw::testing {

// FUNKWART_LONG_TESTS=1 turns on the long runs; without it they skip.
inline bool LongTestsWanted() {
  const char* v = std::getenv("FUNKWART_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

// FUNKWART_TEST_SEED=<n> repeats a randomised run; otherwise a fresh seed,
// which the test prints.
inline std::uint32_t RunSeed() {
  if (const char* v = std::getenv("FUNKWART_TEST_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
  }
  return std::random_device{}();
}

}  // namespace fw::testing
