#pragma once
// A package's blobs back into their bytes, within what the message that holds them allows.
//
// A Zstd blob whose data is one frame recording a content size that can be trusted (at most
// the stored size, at most what the limit leaves, at most 256 bytes per byte of the frame, as
// the library's own frames are) decodes in one call into a buffer of exactly that size. Every
// other blob, and one whose call fails, decodes in one pass of zstd's streaming decoder into
// output that grows with what the frames produce: nothing is set aside from the stored size or
// from what a frame claims. The stored size and the limit only stop the output once it passes
// them. Before anything is decoded, zstd_frames refuses frames of older formats, windows above
// 2^27 bytes and blocks above the format's maximum.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "decoder_memory.hpp"
#include "qel_package/application.hpp"
#include "qel_package/error.hpp"
#include "zstd_frames.hpp"

namespace qel_package::blob_decoding {

// The bytes the blobs of one read may still decode to. Raw blobs count too: they are copied
// out of the message like the others, and the limit bounds all the blob bytes a read returns.
class DecodedLimit {
 public:
  // A limit the caller chose.
  explicit DecodedLimit(std::uint64_t limit) noexcept : limit_(limit), remaining_(limit) {}
  // The default limit for a message of message_bytes bytes.
  [[nodiscard]] static DecodedLimit for_message(std::uint64_t message_bytes) noexcept;

  // The default for a message of message_bytes bytes: min(8 GiB, 32 MiB + 256 x message_bytes).
  [[nodiscard]] static std::uint64_t default_for(std::uint64_t message_bytes) noexcept;

  [[nodiscard]] std::uint64_t remaining() const noexcept { return remaining_; }
  // Counts bytes decoded, or fails with exceeded() when they do not fit.
  [[nodiscard]] Result<void> charge(std::uint64_t bytes);
  // Io: "decoded blobs exceed the read limit of N bytes", followed for the default limit by
  // the message's size and how to raise it.
  [[nodiscard]] PackageError exceeded() const;

 private:
  std::uint64_t limit_;
  std::uint64_t remaining_;
  std::optional<std::uint64_t> default_for_message_;  // the message's size, when the limit is its default
};

// The most decoding holds besides its output, for frames whose windows are at most
// window_bytes: the zstd context with its streaming buffers, and the first piece of output.
[[nodiscard]] std::uint64_t working_bytes(std::uint64_t window_bytes) noexcept;

// Decodes the blobs of one read. Every blob's stored data is charged before it is copied or
// decoded, and all blobs together may store at most what the message holds besides the
// blobs' own structs and digests: an honest package holds each blob's data once, while
// pointers that share data could otherwise make a read decode the same bytes over and over.
// One zstd context and one piece of output serve every blob of the read.
class BlobDecoder {
 public:
  BlobDecoder(std::uint64_t message_bytes, DecodedLimit limit) noexcept;
  ~BlobDecoder();
  BlobDecoder(const BlobDecoder&) = delete;
  BlobDecoder& operator=(const BlobDecoder&) = delete;

  // Counts bytes of the message that stored blob data cannot take, or fails as a read whose
  // budget is exhausted (Capnp).
  [[nodiscard]] Result<void> charge_stored(std::uint64_t bytes);
  // A raw blob: its stored bytes.
  [[nodiscard]] Result<Bytes> decode_raw(std::span<const std::uint8_t> data);
  // A zstd blob (index blob, for messages) of at most uncompressed_size bytes. Output past
  // uncompressed_size fails as Io "Destination buffer is too small"; output past what the limit
  // leaves, where that is less, with the limit's error; data that ends inside a frame as Io
  // "Src size is incorrect"; any other failure as Io with zstd's error name.
  [[nodiscard]] Result<Bytes> decode_zstd(std::span<const std::uint8_t> data, std::uint64_t uncompressed_size,
                                          std::uint64_t blob);

 private:
  struct ContextDeleter {
    void operator()(ZSTD_DCtx_s* context) const noexcept;
  };

  // What one blob may decode to: its stored size, and the least of that and what the limit leaves.
  struct Capacity {
    std::uint64_t stored = 0;
    std::uint64_t most = 0;
  };

  [[nodiscard]] Result<ZSTD_DCtx_s*> context();
  [[nodiscard]] Result<Bytes> decode_in_one_pass(ZSTD_DCtx_s* context, std::span<const std::uint8_t> data,
                                                 const zstd_frames::Frames& frames, Capacity capacity,
                                                 std::uint64_t blob);
  [[nodiscard]] PackageError passed(Capacity capacity) const;

  std::uint64_t stored_remaining_;
  DecodedLimit limit_;
  DecoderMemory memory_;  // outlives the context, which releases its memory into it
  std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
  std::unique_ptr<std::uint8_t[]> first_piece_;  // the first piece of every pass's output
};

}  // namespace qel_package::blob_decoding
