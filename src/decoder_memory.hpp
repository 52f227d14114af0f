#pragma once
// The memory of a read's zstd context, taken through operator new like every other allocation
// of a read, so that a host that accounts for the heap sees it too.
//
// zstd's streaming decoder frees its buffers and asks for new ones whenever a frame needs
// more, and again after a run of frames that need much less. Frames that alternate between
// large and small windows, or claim ever larger contents, would make it ask the heap for its
// largest buffer over and over. So this keeps the largest block zstd gave back and hands it
// out again for any request it covers, and rounds requests up to a power of two (or to the
// largest buffer a frame may need): over a whole read, zstd asks the heap for less than twice
// its largest buffer, besides the context itself.

#include <cstddef>
#include <cstdint>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_customMem
#include <zstd.h>

namespace qel_package::blob_decoding {

class DecoderMemory {
 public:
  DecoderMemory() noexcept = default;
  ~DecoderMemory();
  DecoderMemory(const DecoderMemory&) = delete;
  DecoderMemory& operator=(const DecoderMemory&) = delete;

  // The allocator to create a context with; this object must outlive the context.
  [[nodiscard]] ZSTD_customMem allocator() noexcept;

  // The most a context may ask for at once: its streaming buffers for the largest window a
  // read accepts.
  [[nodiscard]] static std::size_t largest_request() noexcept;
  // What a request of bytes is rounded up to.
  [[nodiscard]] static std::size_t rounded(std::size_t bytes) noexcept;

 private:
  static void* allocate(void* self, std::size_t bytes) noexcept;
  static void release(void* self, void* block) noexcept;
  void* take(std::size_t bytes) noexcept;
  void give_back(void* block) noexcept;
  void drop_kept() noexcept;

  void* kept_ = nullptr;  // the largest block zstd gave back, not in use
  std::size_t kept_bytes_ = 0;
};

}  // namespace qel_package::blob_decoding
