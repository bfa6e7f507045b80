/*
 * Computes a SHA-256 digest in one pass through OpenSSL's EVP calls and yields nullopt if any step
 * fails.
 */
#include <openssl/evp.h>

#include <memory>

#include "platform/Hash.h"

namespace fw::platform {

std::optional<Sha256Digest> Sha256(std::span<const std::uint8_t> bytes) {
  // Owns the context, so every return below frees it.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  if (!ctx) return std::nullopt;
  Sha256Digest digest{};
  unsigned int length = 0;
  // Short-circuiting stops at the first call that does not return 1, so later steps never run
  // after a failed one.
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace fw::platform
