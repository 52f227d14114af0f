#include "blob_decoding.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced, ZSTD_estimateDCtxSize
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <new>
#include <string>
#include <vector>

#include "checked.hpp"
#include "conversions.hpp"
#include "framing.hpp"
#include "try.hpp"
#include "zstd_frames.hpp"

namespace qel_package::blob_decoding {

namespace {

// The default limit. Honest blobs are the contents of tile memory, at most 624 KiB a tile and
// under 1 GiB for a whole device, and most packages compress far less than 256 to 1; the
// fixed part lets a small package decode up to 32 MiB whatever its ratio. A frame of repeated
// blocks yields 128 KiB per 4 bytes, so a bomb meets the limit long before its claim. The
// limit also bounds time: decoding costs about its output.
constexpr std::uint64_t DEFAULT_FIXED_BYTES = std::uint64_t{32} << 20;
constexpr std::uint64_t DEFAULT_BYTES_PER_MESSAGE_BYTE = 256;
constexpr std::uint64_t DEFAULT_CEILING_BYTES = std::uint64_t{8} << 30;

// A frame's recorded content size sizes the output at once only up to this many bytes per
// byte of the frame, so that a lying header costs at most that much; our writer's frames of
// ordinary data stay far below it.
constexpr std::uint64_t TRUSTED_CONTENT_PER_FRAME_BYTE = 256;

// The output of a pass is gathered in pieces of this size, so that no more is ever set aside
// than one piece beyond what came out: about zstd's advice for its streaming output (a block),
// and below malloc's default threshold for mapping memory of its own, which would take a page
// more and two system calls for every piece.
constexpr std::size_t PIECE_BYTES = ZSTD_BLOCKSIZE_MAX - 4096;

PackageError cannot_allocate(std::uint64_t bytes, std::uint64_t blob) {
  return PackageError::io("cannot set aside " + std::to_string(bytes) + " bytes to decode blob " + std::to_string(blob));
}

// The content size recorded by a single frame covering all the data, when that claim is cheap
// to trust: within capacity and at most TRUSTED_CONTENT_PER_FRAME_BYTE per byte.
std::optional<std::uint64_t> trusted_content_size(std::span<const std::uint8_t> data, const zstd_frames::Frames& frames,
                                                  std::uint64_t capacity) {
  const auto content = frames.single_frame_content;
  if (!content || *content > capacity || *content / TRUSTED_CONTENT_PER_FRAME_BYTE > data.size()) return std::nullopt;
  return content;
}

// One-shot decoding of data into output. An empty output still gets a valid pointer: zstd
// answers a null buffer differently from a buffer of no bytes.
std::size_t decompress(ZSTD_DCtx* context, std::span<std::uint8_t> output, std::span<const std::uint8_t> data) {
  std::uint8_t none = 0;
  return ZSTD_decompressDCtx(context, output.empty() ? &none : output.data(), output.size(), data.data(), data.size());
}

// zstd's streaming decoder leaves a frame's output unchecked against the content size the
// frame records when its last block is empty; one call checks it, and so does a pass.
Result<void> check_recorded_size(std::span<const std::uint8_t> frame, std::uint64_t produced) {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0) return {};  // the decoder read it
  if (header.frameType == ZSTD_skippableFrame || header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return {};
  if (header.frameContentSize != produced) return std::unexpected(conversions::zstd_error(ZSTD_error_corruption_detected));
  return {};
}

// The output of one pass, in pieces: the first is the read's own, each next one is taken only
// once the one before is full, and the bytes are copied once into a buffer of their exact size.
class Pieces {
 public:
  explicit Pieces(std::span<std::uint8_t> first) : first_(first) {}

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // Room for at most most bytes (at least one) after the output so far; nullopt when a piece
  // cannot be set aside.
  [[nodiscard]] std::optional<std::span<std::uint8_t>> room(std::uint64_t most) {
    if (free_.empty()) {
      const std::size_t piece_bytes = most < PIECE_BYTES ? static_cast<std::size_t>(most) : PIECE_BYTES;
      if (size_ == 0) {
        free_ = first_.first(piece_bytes);
      } else {
        std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[piece_bytes]);
        if (!piece || !keep(std::move(piece), piece_bytes)) return std::nullopt;
      }
    }
    return free_.first(most < free_.size() ? static_cast<std::size_t>(most) : free_.size());
  }

  // Counts bytes written at the front of the last room.
  void advance(std::size_t bytes) noexcept {
    free_ = free_.subspan(bytes);
    size_ += bytes;
  }

  // The output in one buffer of exactly its size; nullopt when that cannot be set aside.
  [[nodiscard]] std::optional<Bytes> gather() const {
    Bytes bytes;
    try {
      bytes.reserve(static_cast<std::size_t>(size_));
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    std::uint64_t left = size_;
    const auto append = [&](const std::uint8_t* piece, std::size_t piece_bytes) {
      const std::size_t used = left < piece_bytes ? static_cast<std::size_t>(left) : piece_bytes;
      bytes.insert(bytes.end(), piece, piece + used);
      left -= used;
    };
    append(first_.data(), first_.size());
    for (const Piece& piece : pieces_) append(piece.bytes.get(), piece.size);
    return bytes;
  }

 private:
  struct Piece {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };

  bool keep(std::unique_ptr<std::uint8_t[]> piece, std::size_t piece_bytes) noexcept {
    try {
      pieces_.push_back({std::move(piece), piece_bytes});
    } catch (const std::bad_alloc&) {
      return false;
    }
    free_ = {pieces_.back().bytes.get(), piece_bytes};
    return true;
  }

  std::span<std::uint8_t> first_;
  std::vector<Piece> pieces_;
  std::span<std::uint8_t> free_;  // the unwritten end of the last piece
  std::uint64_t size_ = 0;
};

}  // namespace

DecodedLimit DecodedLimit::for_message(std::uint64_t message_bytes) noexcept {
  DecodedLimit limit(default_for(message_bytes));
  limit.default_for_message_ = message_bytes;
  return limit;
}

std::uint64_t DecodedLimit::default_for(std::uint64_t message_bytes) noexcept {
  const auto scaled = checked::mul(message_bytes, DEFAULT_BYTES_PER_MESSAGE_BYTE);
  const auto limit = scaled ? checked::add(*scaled, DEFAULT_FIXED_BYTES) : std::nullopt;
  return std::min(limit.value_or(DEFAULT_CEILING_BYTES), DEFAULT_CEILING_BYTES);
}

Result<void> DecodedLimit::charge(std::uint64_t bytes) {
  if (bytes > remaining_) return std::unexpected(exceeded());
  remaining_ -= bytes;
  return {};
}

PackageError DecodedLimit::exceeded() const {
  std::string message = "decoded blobs exceed the read limit of " + std::to_string(limit_) + " bytes";
  if (default_for_message_) {
    message += " (the default for a message of " + std::to_string(*default_for_message_) +
               " bytes: pass a larger max_decoded_blob_bytes to Application::read to read it)";
  }
  return PackageError::io(std::move(message));
}

std::uint64_t working_bytes(std::uint64_t window_bytes) noexcept {
  const auto window = static_cast<std::size_t>(std::min(window_bytes, zstd_frames::MAX_WINDOW_BYTES));
  const std::size_t buffers = ZSTD_BLOCKSIZE_MAX + ZSTD_decodingBufferSize_min(window, ZSTD_CONTENTSIZE_UNKNOWN);
  return ZSTD_estimateDCtxSize() + DecoderMemory::rounded(buffers) + PIECE_BYTES;
}

void BlobDecoder::ContextDeleter::operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }

BlobDecoder::BlobDecoder(std::uint64_t message_bytes, DecodedLimit limit) noexcept
    : stored_remaining_(message_bytes), limit_(limit) {}

BlobDecoder::~BlobDecoder() = default;

Result<void> BlobDecoder::charge_stored(std::uint64_t bytes) {
  if (bytes > stored_remaining_) return std::unexpected(framing::budget_exhausted());
  stored_remaining_ -= bytes;
  return {};
}

Result<ZSTD_DCtx*> BlobDecoder::context() {
  if (!context_) {
    context_.reset(ZSTD_createDCtx_advanced(memory_.allocator()));
    first_piece_.reset(new (std::nothrow) std::uint8_t[PIECE_BYTES]);
    const int window_log = std::bit_width(zstd_frames::MAX_WINDOW_BYTES) - 1;
    if (!context_ || !first_piece_ || ZSTD_isError(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, window_log))) {
      context_.reset();
      return std::unexpected(conversions::zstd_context_failure());
    }
  }
  return context_.get();
}

Result<Bytes> BlobDecoder::decode_raw(std::span<const std::uint8_t> data) {
  QEL_TRY(charge_stored(data.size()));
  QEL_TRY(limit_.charge(data.size()));
  return Bytes(data.begin(), data.end());
}

Result<Bytes> BlobDecoder::decode_zstd(std::span<const std::uint8_t> data, std::uint64_t uncompressed_size,
                                       std::uint64_t blob) {
  QEL_TRY(charge_stored(data.size()));
  QEL_ASSIGN_OR_RETURN(const zstd_frames::Frames frames, zstd_frames::check(data, blob));
  QEL_ASSIGN_OR_RETURN(ZSTD_DCtx* const context, this->context());
  const std::uint64_t capacity = std::min(uncompressed_size, limit_.remaining());
  if (const auto trusted = trusted_content_size(data, frames, capacity)) {
    Bytes decoded;
    try {
      decoded.resize(static_cast<std::size_t>(*trusted));
    } catch (const std::bad_alloc&) {
      return std::unexpected(cannot_allocate(*trusted, blob));
    }
    // zstd checks the output against the recorded size, so success fills the buffer.
    if (!ZSTD_isError(decompress(context, decoded, data))) {
      QEL_TRY(limit_.charge(decoded.size()));
      return decoded;
    }
  }
  return decode_in_one_pass(context, data, frames, {.stored = uncompressed_size, .most = capacity}, blob);
}

// Streams data through zstd into pieces, counting the output against the capacity as it
// comes: each room given to zstd ends one byte past the capacity, so that output past it is
// seen at its first byte.
Result<Bytes> BlobDecoder::decode_in_one_pass(ZSTD_DCtx_s* context, std::span<const std::uint8_t> data,
                                              const zstd_frames::Frames& frames, Capacity capacity,
                                              std::uint64_t blob) {
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  Pieces output({first_piece_.get(), PIECE_BYTES});
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  std::size_t pending = 0;  // zero between frames
  bool filled = false;      // the last room was filled: zstd may hold more to flush
  std::size_t frame_start = 0;
  std::uint64_t frame_output_start = 0;
  while (input.pos < input.size || (pending != 0 && filled)) {
    const std::uint64_t left = capacity.most - output.size();
    const auto room = output.room(left < PIECE_BYTES ? left + 1 : PIECE_BYTES);
    if (!room) return std::unexpected(cannot_allocate(output.size() + PIECE_BYTES, blob));
    ZSTD_outBuffer out{room->data(), room->size(), 0};
    pending = ZSTD_decompressStream(context, &out, &input);
    QEL_TRY(conversions::from_zstd(pending));
    output.advance(out.pos);
    if (output.size() > capacity.most) return std::unexpected(passed(capacity));
    filled = out.pos == out.size;
    if (pending == 0 && frames.unchecked_content_size) {  // a frame ended, its output all given out
      QEL_TRY(check_recorded_size(data.subspan(frame_start, input.pos - frame_start), output.size() - frame_output_start));
      frame_start = input.pos;
      frame_output_start = output.size();
    }
  }
  // All data read and nothing left to flush: a frame still pending lacks its end.
  if (pending != 0) return std::unexpected(conversions::zstd_error(ZSTD_error_srcSize_wrong));
  QEL_TRY(limit_.charge(output.size()));
  auto gathered = output.gather();
  if (!gathered) return std::unexpected(cannot_allocate(output.size(), blob));
  return std::move(*gathered);
}

// Output past the capacity: the limit's error where the limit is what it passed, since only
// there does a larger limit help; else the stored size's, in zstd's words.
PackageError BlobDecoder::passed(Capacity capacity) const {
  if (capacity.most < capacity.stored) return limit_.exceeded();
  return conversions::zstd_error(ZSTD_error_dstSize_tooSmall);
}

}  // namespace qel_package::blob_decoding
