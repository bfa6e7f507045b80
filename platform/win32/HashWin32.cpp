#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "platform/Hash.h"

namespace fw::platform {

namespace {

// BCrypt reports success as a non-negative status.
bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

}  // namespace

std::optional<Sha256Digest> Sha256(std::span<const std::uint8_t> bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!Succeeded(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  std::optional<Sha256Digest> result;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash object's memory is the provider's own (Windows 7 and later).
  if (Succeeded(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    Sha256Digest digest{};
    // BCryptHashData takes a ULONG length: the bytes go in parts that fit.
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const std::size_t part = std::min<std::size_t>(bytes.size() - done, 1u << 30);
      ok = Succeeded(::BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done),
                                      static_cast<ULONG>(part), 0));
      done += part;
    }
    if (ok && Succeeded(::BCryptFinishHash(hash, digest.data(), digest.size(), 0))) {
      result = digest;
    }
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  return result;
}

}  // namespace fw::platform
