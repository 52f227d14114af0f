#include "blob_decoding.hpp"

// For ZSTD_createDCtx_advanced: the context's memory comes from operator new, like every
// other allocation of a read, so that a host that accounts for the heap sees it too.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <new>
#include <string>

#include "checked.hpp"
#include "conversions.hpp"
#include "framing.hpp"
#include "try.hpp"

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
// ordinary data stay far below it. Any other frame is measured first.
constexpr std::uint64_t TRUSTED_CONTENT_PER_FRAME_BYTE = 256;

// Measuring a frame keeps a window of at most 2^27 bytes (zstd's own default limit), and no
// larger than the output the blob may have; a frame that declares more is decoded in rising
// steps instead, like one that zstd's streaming decoder refuses for any other reason.
constexpr int MIN_MEASURING_WINDOW_LOG = 23;
constexpr int MAX_MEASURING_WINDOW_LOG = 27;

void* allocate(void*, std::size_t bytes) noexcept { return ::operator new(bytes, std::nothrow); }
void release(void*, void* block) noexcept { ::operator delete(block); }

PackageError cannot_allocate(std::uint64_t bytes, std::uint64_t blob) {
  return PackageError::io("cannot set aside " + std::to_string(bytes) + " bytes to decode blob " + std::to_string(blob));
}

// The recorded content size of a single frame covering all the data, when that claim is cheap
// to trust: within the capacity and at most TRUSTED_CONTENT_PER_FRAME_BYTE per frame byte.
std::optional<std::uint64_t> trusted_content_size(std::span<const std::uint8_t> data, std::uint64_t capacity) {
  if (ZSTD_findFrameCompressedSize(data.data(), data.size()) != data.size()) return std::nullopt;
  const unsigned long long content = ZSTD_getFrameContentSize(data.data(), data.size());
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > capacity ||
      content / TRUSTED_CONTENT_PER_FRAME_BYTE > data.size()) {
    return std::nullopt;
  }
  return content;
}

int measuring_window_log(std::uint64_t capacity) {
  const int needed = static_cast<int>(std::bit_width(std::max<std::uint64_t>(capacity, 1) - 1));
  return std::clamp(needed, MIN_MEASURING_WINDOW_LOG, MAX_MEASURING_WINDOW_LOG);
}

// What streaming the frames through a small buffer found.
struct Measure {
  enum class End { Complete, Exceeded, Stopped };
  End end = End::Complete;
  std::uint64_t produced = 0;  // bytes of output, all of it correct
};

// Streams data through scratch, counting the output, and stops as soon as it passes
// capacity. Stopped: the streaming decoder failed, or the data ends inside a frame; the
// output so far is what every frame before the failing block produced.
Measure measure(ZSTD_DCtx* context, std::span<const std::uint8_t> data, std::uint64_t capacity,
                std::span<std::uint8_t> scratch) {
  ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, measuring_window_log(capacity));
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  Measure measured;
  std::size_t pending = 0;  // zero between frames
  bool flushed = true;      // the last call left room in scratch
  while (input.pos < input.size || (pending != 0 && !flushed)) {
    ZSTD_outBuffer output{scratch.data(), scratch.size(), 0};
    pending = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(pending)) return {Measure::End::Stopped, measured.produced};
    measured.produced += output.pos;
    if (measured.produced > capacity) return {Measure::End::Exceeded, measured.produced};
    flushed = output.pos < output.size;
  }
  // All data read and nothing left to flush: a frame still pending lacks its end.
  measured.end = pending == 0 ? Measure::End::Complete : Measure::End::Stopped;
  return measured;
}

// Replaces buffer by room bytes; the old buffer is released first, its contents are not needed.
Result<void> set_aside(Bytes& buffer, std::uint64_t room, std::uint64_t blob) {
  buffer = Bytes();
  if (room > buffer.max_size()) return std::unexpected(cannot_allocate(room, blob));
  try {
    buffer.resize(room);
  } catch (const std::bad_alloc&) {
    return std::unexpected(cannot_allocate(room, blob));
  }
  return {};
}

std::uint64_t doubled(std::uint64_t room, std::uint64_t capacity) {
  return std::min(checked::mul(std::max<std::uint64_t>(room, 1), std::uint64_t{2}).value_or(capacity), capacity);
}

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
  const auto window = std::min<std::uint64_t>(window_bytes, std::uint64_t{1} << MAX_MEASURING_WINDOW_LOG);
  return ZSTD_estimateDStreamSize(static_cast<std::size_t>(window)) + ZSTD_DStreamOutSize();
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
    context_.reset(ZSTD_createDCtx_advanced(ZSTD_customMem{allocate, release, nullptr}));
    scratch_.reset(new (std::nothrow) std::uint8_t[ZSTD_DStreamOutSize()]);
    if (!context_ || !scratch_) {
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

// The output goes into a buffer of exactly the size the data decodes to, found first: from a
// trusted frame header, or else by streaming the data once through the small scratch buffer
// (which needs only zstd's window besides). The result always comes from one-shot calls, and
// a call fails for lack of room only where the output would pass the end of its buffer, so
// the last call fails or succeeds exactly as one call into the whole capacity would.
// Where the measuring stopped early, the room it found (plus one block, enough to reach the
// failing block) gives the one-shot call's own error; only where one-shot decoding goes on
// past that does the room double, up to the capacity, before the exact last call.
Result<Bytes> BlobDecoder::decode_zstd(std::span<const std::uint8_t> data, std::uint64_t uncompressed_size,
                                       std::uint64_t blob) {
  QEL_TRY(charge_stored(data.size()));
  QEL_ASSIGN_OR_RETURN(ZSTD_DCtx* const context, this->context());
  const bool limited = limit_.remaining() < uncompressed_size;
  const std::uint64_t capacity = std::min(uncompressed_size, limit_.remaining());

  std::uint64_t room = 0;
  bool measured = false;
  if (const auto trusted = trusted_content_size(data, capacity)) {
    room = *trusted;
  } else {
    QEL_ASSIGN_OR_RETURN(room, measured_room(context, data, capacity, limited));
    measured = true;
  }
  Bytes decoded;
  for (;;) {
    QEL_TRY(set_aside(decoded, room, blob));
    const std::size_t code = ZSTD_decompressDCtx(context, decoded.data(), decoded.size(), data.data(), data.size());
    if (!conversions::zstd_lacks_room(code)) {
      QEL_ASSIGN_OR_RETURN(const std::size_t length, conversions::from_zstd(code));
      if (length == decoded.size()) {
        QEL_TRY(limit_.charge(length));
        return decoded;
      }
      room = length;  // once more, into a buffer of exactly its size
    } else if (room == capacity) {
      if (limited) return std::unexpected(limit_.exceeded());
      return std::unexpected(conversions::from_zstd(code).error());
    } else if (measured) {
      room = doubled(room, capacity);
    } else {
      QEL_ASSIGN_OR_RETURN(room, measured_room(context, data, capacity, limited));
      measured = true;
    }
  }
}

Result<std::uint64_t> BlobDecoder::measured_room(ZSTD_DCtx* context, std::span<const std::uint8_t> data,
                                                 std::uint64_t capacity, bool limited) {
  const Measure found = measure(context, data, capacity, std::span(scratch_.get(), ZSTD_DStreamOutSize()));
  switch (found.end) {
    case Measure::End::Complete: return found.produced;
    // The output passes the capacity: decoding into all of it gives zstd's own error.
    case Measure::End::Exceeded:
      if (limited) return std::unexpected(limit_.exceeded());
      return capacity;
    case Measure::End::Stopped: break;
  }
  return std::min(capacity, found.produced + ZSTD_BLOCKSIZE_MAX);
}

}  // namespace qel_package::blob_decoding
