#include "sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qel_package::sha256 {

namespace {

// Fetched once: an implicit fetch on every initialisation costs more than hashing a small blob.
const EVP_MD* algorithm() noexcept {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// Hashing cannot fail short of memory exhaustion inside libcrypto, and the operations built on
// it have no error result: giving a wrong digest would be worse than stopping.
void require(bool ok) noexcept {
  if (!ok) std::abort();
}

}  // namespace

Digest of(std::span<const std::uint8_t> bytes) noexcept {
  Digest digest{};
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm(), nullptr) == 1 &&
          length == digest.size());
  return digest;
}

Stream::Stream() noexcept : context_(EVP_MD_CTX_new()) {
  require(context_ != nullptr && EVP_DigestInit_ex(context_, algorithm(), nullptr) == 1);
}

Stream::~Stream() { EVP_MD_CTX_free(context_); }

void Stream::flush() noexcept {
  if (staged_ == 0) return;
  require(EVP_DigestUpdate(context_, staging_.data(), staged_) == 1);
  staged_ = 0;
}

void Stream::update_past_staging(std::span<const std::uint8_t> bytes) noexcept {
  flush();
  if (bytes.size() >= staging_.size()) {
    require(EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1);
    return;
  }
  std::memcpy(staging_.data(), bytes.data(), bytes.size());
  staged_ = bytes.size();
}

Digest Stream::finish() noexcept {
  flush();
  Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context_, digest.data(), &length) == 1 && length == digest.size());
  // Ready for a new message, so that a second finish() is a hash of nothing, not undefined.
  require(EVP_DigestInit_ex(context_, algorithm(), nullptr) == 1);
  return digest;
}

}  // namespace qel_package::sha256
