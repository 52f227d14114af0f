#pragma once
// SHA-256 over OpenSSL's libcrypto: one-shot for blobs, incremental for the build digest.

#include <cstdint>
#include <span>

#include "qel_package/application.hpp"

namespace qel_package::sha256 {

[[nodiscard]] Digest of(std::span<const std::uint8_t> bytes) noexcept;

// Incremental hash. Small updates are staged in a fixed buffer so that many tiny pieces
// cost little more than one large one.
class Stream {
 public:
  Stream() noexcept;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] Digest finish() noexcept;

 private:
  struct State;
  State* state_;
};

}  // namespace qel_package::sha256
