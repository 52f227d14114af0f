#pragma once
// A package's blobs back into their bytes, within a limit on what all blobs of one read may
// decode to.
//
// A Zstd blob is decoded with a context of its own into a capacity of its stored uncompressed
// size: any failure of zstd, output beyond that capacity included, is Io carrying zstd's error
// name, and output shorter than the capacity is kept with its own length. Neither that size
// nor a frame's header decides how much memory is set aside: the buffer grows with what the
// frame really produces.

#include <cstdint>
#include <span>

#include "qel_package/application.hpp"
#include "qel_package/error.hpp"

namespace qel_package::blob_decoding {

// The bytes the blobs of one read may still decode to. Raw blobs count too: they are copied
// out of the message like the others, and the limit bounds all the blob bytes a read returns.
class DecodedLimit {
 public:
  explicit DecodedLimit(std::uint64_t limit) noexcept : limit_(limit), remaining_(limit) {}

  // The default for an input of input_bytes bytes: min(8 GiB, 32 MiB + 256 x input_bytes).
  [[nodiscard]] static std::uint64_t default_for(std::uint64_t input_bytes) noexcept;

  [[nodiscard]] std::uint64_t remaining() const noexcept { return remaining_; }
  // Counts bytes decoded, or fails with exceeded() when they do not fit.
  [[nodiscard]] Result<void> charge(std::uint64_t bytes);
  // Io: "decoded blobs exceed the read limit of N bytes".
  [[nodiscard]] PackageError exceeded() const;

 private:
  std::uint64_t limit_;
  std::uint64_t remaining_;
};

// A raw blob: its stored bytes.
[[nodiscard]] Result<Bytes> decode_raw(std::span<const std::uint8_t> data, DecodedLimit& limit);

// A zstd blob (index blob, for messages) of at most uncompressed_size bytes.
[[nodiscard]] Result<Bytes> decode_zstd(std::span<const std::uint8_t> data, std::uint64_t uncompressed_size,
                                        std::uint64_t blob, DecodedLimit& limit);

}  // namespace qel_package::blob_decoding
