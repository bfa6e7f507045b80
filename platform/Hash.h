// Hash seam: digests of bytes, computed by the system's own cryptography
// library rather than by the program.
//
// Contract
// - Sha256 gives the SHA-256 digest of `bytes`, the same on every system.
// - A library that refuses (it is missing a provider, or out of memory)
//   gives nothing; callers never see the library's error codes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace fw::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`; nothing if the library cannot compute one.
std::optional<Sha256Digest> Sha256(std::span<const std::uint8_t> bytes);

}  // namespace fw::platform
