#include "sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qel_package::sha256 {

namespace {

// SHA-256 from a library context of our own, with the default provider loaded into it and no
// configuration: openssl.cnf and OPENSSL_CONF shape OpenSSL's default context, and default
// properties that no loaded provider offers leave it without SHA-256. The context, provider and
// algorithm are kept for the life of the process. Null if libcrypto cannot set them up.
const EVP_MD* fetch_from_own_context() noexcept {
  OSSL_LIB_CTX* const context = OSSL_LIB_CTX_new();
  if (context == nullptr) return nullptr;
  OSSL_PROVIDER* const provider = OSSL_PROVIDER_load(context, "default");
  if (provider != nullptr) {
    if (const EVP_MD* const md = EVP_MD_fetch(context, "SHA2-256", nullptr)) return md;
    OSSL_PROVIDER_unload(provider);
  }
  OSSL_LIB_CTX_free(context);
  return nullptr;
}

// Fetched once: a fetch costs more than hashing a small blob. Should our own context fail
// (libcrypto out of memory), hash as any OpenSSL user does, through the default context.
const EVP_MD* algorithm() noexcept {
  static const EVP_MD* const md = [] {
    const EVP_MD* const own = fetch_from_own_context();
    return own != nullptr ? own : EVP_sha256();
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
