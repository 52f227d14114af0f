#include "decoder_memory.hpp"

#include <bit>
#include <new>
#include <utility>

#include "zstd_frames.hpp"

namespace qel_package::blob_decoding {

namespace {

// Each block starts with its usable size, in a header that keeps the block aligned as
// operator new aligns.
constexpr std::size_t HEADER_BYTES = alignof(std::max_align_t);

std::size_t& usable_bytes(void* block) noexcept {
  return *reinterpret_cast<std::size_t*>(static_cast<std::byte*>(block) - HEADER_BYTES);
}

}  // namespace

DecoderMemory::~DecoderMemory() { drop_kept(); }

ZSTD_customMem DecoderMemory::allocator() noexcept { return ZSTD_customMem{allocate, release, this}; }

std::size_t DecoderMemory::largest_request() noexcept {
  // The streaming decoder's input buffer (one block) and output buffer, as it sizes them.
  const auto window = static_cast<std::size_t>(zstd_frames::MAX_WINDOW_BYTES);
  return ZSTD_BLOCKSIZE_MAX + ZSTD_decodingBufferSize_min(window, ZSTD_CONTENTSIZE_UNKNOWN);
}

std::size_t DecoderMemory::rounded(std::size_t bytes) noexcept {
  if (bytes >= largest_request()) return bytes;
  const std::size_t power = std::bit_ceil(bytes);
  // The power of two just below the largest request would leave room for only one more step.
  return power >= largest_request() / 2 ? largest_request() : power;
}

void* DecoderMemory::allocate(void* self, std::size_t bytes) noexcept {
  return static_cast<DecoderMemory*>(self)->take(bytes);
}

void DecoderMemory::release(void* self, void* block) noexcept { static_cast<DecoderMemory*>(self)->give_back(block); }

void* DecoderMemory::take(std::size_t bytes) noexcept {
  if (kept_ != nullptr && kept_bytes_ >= bytes) {
    return std::exchange(kept_, nullptr);
  }
  drop_kept();  // too small to serve this request: released before a larger block is taken
  const std::size_t usable = rounded(bytes);
  void* raw = ::operator new(HEADER_BYTES + usable, std::nothrow);
  if (raw == nullptr) return nullptr;
  void* block = static_cast<std::byte*>(raw) + HEADER_BYTES;
  usable_bytes(block) = usable;
  return block;
}

void DecoderMemory::give_back(void* block) noexcept {
  if (block == nullptr) return;
  if (kept_ != nullptr && kept_bytes_ >= usable_bytes(block)) {
    ::operator delete(static_cast<std::byte*>(block) - HEADER_BYTES);
    return;
  }
  drop_kept();
  kept_ = block;
  kept_bytes_ = usable_bytes(block);
}

void DecoderMemory::drop_kept() noexcept {
  if (kept_ != nullptr) ::operator delete(static_cast<std::byte*>(kept_) - HEADER_BYTES);
  kept_ = nullptr;
  kept_bytes_ = 0;
}

}  // namespace qel_package::blob_decoding
