#pragma once
// SHA-256 over OpenSSL's libcrypto: one-shot for blobs, incremental for the build digest.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include <openssl/types.h>  // EVP_MD_CTX, declared only

#include "qel_package/application.hpp"

namespace qel_package::sha256 {

[[nodiscard]] Digest of(std::span<const std::uint8_t> bytes) noexcept;

// Incremental hash. Small updates are staged in a fixed buffer so that many tiny pieces
// cost little more than one large one; staging is inline so that a 4- or 8-byte piece is a
// store, not a call.
class Stream {
 public:
  Stream() noexcept;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes) noexcept {
    // The first test settles a constant size at compile time (and keeps g++ from warning
    // about a copy into staging it cannot prove unreachable).
    if (bytes.size() < staging_.size() && bytes.size() <= staging_.size() - staged_) {
      if (!bytes.empty()) std::memcpy(staging_.data() + staged_, bytes.data(), bytes.size());
      staged_ += bytes.size();
      return;
    }
    update_past_staging(bytes);
  }
  [[nodiscard]] Digest finish() noexcept;

 private:
  void update_past_staging(std::span<const std::uint8_t> bytes) noexcept;
  void flush() noexcept;

  EVP_MD_CTX* context_;
  std::size_t staged_ = 0;
  std::array<std::uint8_t, 4096> staging_;
};

}  // namespace qel_package::sha256
