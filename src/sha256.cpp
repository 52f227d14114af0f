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

constexpr std::size_t STAGING_BYTES = 4096;

}  // namespace

Digest of(std::span<const std::uint8_t> bytes) noexcept {
  Digest digest{};
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm(), nullptr) == 1 &&
          length == digest.size());
  return digest;
}

struct Stream::State {
  EVP_MD_CTX* context = nullptr;
  std::size_t staged = 0;
  std::array<std::uint8_t, STAGING_BYTES> staging;

  void flush() noexcept {
    if (staged == 0) return;
    require(EVP_DigestUpdate(context, staging.data(), staged) == 1);
    staged = 0;
  }
};

Stream::Stream() noexcept : state_(new (std::nothrow) State) {
  require(state_ != nullptr);
  state_->context = EVP_MD_CTX_new();
  require(state_->context != nullptr && EVP_DigestInit_ex(state_->context, algorithm(), nullptr) == 1);
}

Stream::~Stream() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Stream::update(std::span<const std::uint8_t> bytes) noexcept {
  auto& s = *state_;
  if (bytes.size() <= s.staging.size() - s.staged) {
    if (!bytes.empty()) std::memcpy(s.staging.data() + s.staged, bytes.data(), bytes.size());
    s.staged += bytes.size();
    return;
  }
  s.flush();
  if (bytes.size() >= s.staging.size()) {
    require(EVP_DigestUpdate(s.context, bytes.data(), bytes.size()) == 1);
    return;
  }
  std::memcpy(s.staging.data(), bytes.data(), bytes.size());
  s.staged = bytes.size();
}

Digest Stream::finish() noexcept {
  auto& s = *state_;
  s.flush();
  Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(s.context, digest.data(), &length) == 1 && length == digest.size());
  // Ready for a new message, so that a second finish() is a hash of nothing, not undefined.
  require(EVP_DigestInit_ex(s.context, algorithm(), nullptr) == 1);
  return digest;
}

}  // namespace qel_package::sha256
