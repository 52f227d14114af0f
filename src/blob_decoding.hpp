#pragma once
// A package's blobs back into their bytes, within what the message that holds them allows.
//
// A Zstd blob decodes as one call of zstd's one-shot decompression into a capacity of its
// stored uncompressed size would decode it, with three exceptions: frames of zstd's formats
// before the standard one, and windows beyond 2^27 bytes, are refused before any decoding
// (see zstd_frames); and a damaged frame gets zstd's answer for room up to its damage plus a
// margin (never more than its blocks allow plus the margin), which for a few frames differs
// from its answer for more room. The stored size decides no memory: the output buffer is sized
// by what the frame really produces, and never exceeds what its blocks allow plus the margin.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "qel_package/application.hpp"
#include "qel_package/error.hpp"
#include "zstd_frames.hpp"

struct ZSTD_DCtx_s;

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

// What decoding holds besides its output, for frames whose window is at most window_bytes:
// the zstd context with its window, and the buffer that frames are measured through. No
// window beyond 2^27 bytes is ever kept: larger ones are refused.
[[nodiscard]] std::uint64_t working_bytes(std::uint64_t window_bytes) noexcept;

// Decodes the blobs of one read. Every blob's stored data is charged before it is copied or
// decoded, and all blobs together may store at most what the message holds besides the
// blobs' own structs and digests: an honest package holds each blob's data once, while
// pointers that share data could otherwise make a read decode the same bytes over and over.
// One zstd context and one small buffer serve every blob of the read.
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
  // A zstd blob (index blob, for messages) of at most uncompressed_size bytes.
  [[nodiscard]] Result<Bytes> decode_zstd(std::span<const std::uint8_t> data, std::uint64_t uncompressed_size,
                                          std::uint64_t blob);

 private:
  struct ContextDeleter {
    void operator()(ZSTD_DCtx_s* context) const noexcept;
  };
  // The rooms one blob may be decoded into.
  struct Rooms {
    std::uint64_t capacity = 0;  // min(stored size, what the limit leaves)
    bool limited = false;        // capacity is the limit's
    zstd_frames::Bound bound;    // what the frames' headers allow
    std::uint64_t most = 0;      // min(capacity, bound.output): enough for every honest frame
    std::uint64_t ceiling = 0;   // min(capacity, bound.output + a margin): the most ever set aside
  };
  // A room to decode into, and whether it was chosen for a frame known to fail (or to fit
  // exactly), so that a failure there is the answer.
  struct Attempt {
    std::uint64_t room = 0;
    bool final = false;
  };

  [[nodiscard]] Result<ZSTD_DCtx_s*> context();
  [[nodiscard]] Rooms rooms_for(std::uint64_t uncompressed_size, const zstd_frames::Bound& bound) const;
  [[nodiscard]] Result<Attempt> measured_attempt(ZSTD_DCtx_s* context, std::span<const std::uint8_t> data,
                                                 const Rooms& rooms);
  [[nodiscard]] PackageError failure(std::size_t code, const Attempt& attempt, const Rooms& rooms) const;

  std::uint64_t stored_remaining_;
  DecodedLimit limit_;
  std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
  std::unique_ptr<std::uint8_t[]> scratch_;  // where frames are measured; its contents are never read
};

}  // namespace qel_package::blob_decoding
