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
// ordinary data stay far below it. Any other frame is measured first.
constexpr std::uint64_t TRUSTED_CONTENT_PER_FRAME_BYTE = 256;

// Measuring a frame through the streaming decoder keeps a window of at most 8 MiB, or beyond
// that at most what the frame's blocks can produce (and never more than zstd_frames allows);
// a frame whose window is larger is decoded into room for all its blocks can produce instead.
constexpr int MIN_MEASURING_WINDOW_LOG = 23;

// Room beyond what the blocks allow, given to a call whose answer is a failure. zstd's answer
// on a damaged frame depends on the room it is given, well past what the frame could produce;
// a mebibyte past that bound gave the same answer as 8 MiB for every damaged frame we tried.
constexpr std::uint64_t DAMAGE_MARGIN = std::uint64_t{1} << 20;

void* allocate(void*, std::size_t bytes) noexcept { return ::operator new(bytes, std::nothrow); }
void release(void*, void* block) noexcept { ::operator delete(block); }

PackageError cannot_allocate(std::uint64_t bytes, std::uint64_t blob) {
  return PackageError::io("cannot set aside " + std::to_string(bytes) + " bytes to decode blob " + std::to_string(blob));
}

// The content size recorded by a single frame covering all the data, when that claim is cheap
// to trust: within what the blocks allow and at most TRUSTED_CONTENT_PER_FRAME_BYTE per byte.
std::optional<std::uint64_t> trusted_content_size(std::span<const std::uint8_t> data, const zstd_frames::Bound& bound,
                                                  std::uint64_t most) {
  const auto content = bound.single_frame_content;
  if (!content || *content > most || *content / TRUSTED_CONTENT_PER_FRAME_BYTE > data.size()) return std::nullopt;
  return content;
}

// The window the streaming decoder may keep to measure a frame of at most most bytes.
int measuring_window_log(std::uint64_t most) {
  const int needed = static_cast<int>(std::bit_width(std::max<std::uint64_t>(most, 1) - 1));
  return std::clamp(needed, MIN_MEASURING_WINDOW_LOG, static_cast<int>(std::bit_width(zstd_frames::MAX_WINDOW_BYTES)) - 1);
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
Measure measure(ZSTD_DCtx* context, std::span<const std::uint8_t> data, std::uint64_t capacity, int window_log,
                std::span<std::uint8_t> scratch) {
  ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log);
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

// One-shot decoding of data into output. An empty output still gets a valid pointer: zstd
// answers a null buffer differently from a buffer of no bytes.
std::size_t decompress(ZSTD_DCtx* context, std::span<std::uint8_t> output, std::span<const std::uint8_t> data) {
  std::uint8_t none = 0;
  return ZSTD_decompressDCtx(context, output.empty() ? &none : output.data(), output.size(), data.data(), data.size());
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
  const auto window = std::min(window_bytes, zstd_frames::MAX_WINDOW_BYTES);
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

BlobDecoder::Rooms BlobDecoder::rooms_for(std::uint64_t uncompressed_size, const zstd_frames::Bound& bound) const {
  Rooms rooms;
  rooms.limited = limit_.remaining() < uncompressed_size;
  rooms.capacity = std::min(uncompressed_size, limit_.remaining());
  rooms.bound = bound;
  rooms.most = std::min(rooms.capacity, bound.output);
  rooms.ceiling = std::min(rooms.capacity, checked::add(bound.output, DAMAGE_MARGIN).value_or(rooms.capacity));
  return rooms;
}

// The output goes into a buffer of exactly the size the data decodes to, found first: from a
// trusted frame header, or by measuring (see measured_attempt). The result always comes from
// a one-shot call, and such a call fails for lack of room only where the output would pass the
// end of its buffer. A failure in room that was not chosen for a failing frame is repeated
// into the ceiling, room for all the blocks can produce plus a margin, so that a damaged
// frame gets zstd's answer for ample room without setting aside more than its blocks allow.
Result<Bytes> BlobDecoder::decode_zstd(std::span<const std::uint8_t> data, std::uint64_t uncompressed_size,
                                       std::uint64_t blob) {
  QEL_TRY(charge_stored(data.size()));
  QEL_ASSIGN_OR_RETURN(const zstd_frames::Bound bound, zstd_frames::bound_of(data, blob));
  QEL_ASSIGN_OR_RETURN(ZSTD_DCtx* const context, this->context());
  const Rooms rooms = rooms_for(uncompressed_size, bound);

  Attempt attempt;
  if (const auto trusted = trusted_content_size(data, bound, rooms.most)) {
    attempt.room = *trusted;
  } else {
    QEL_ASSIGN_OR_RETURN(attempt, measured_attempt(context, data, rooms));
  }
  Bytes decoded;
  for (;;) {
    QEL_TRY(set_aside(decoded, attempt.room, blob));
    const std::size_t code = decompress(context, decoded, data);
    if (!ZSTD_isError(code)) {
      if (code == decoded.size()) {
        QEL_TRY(limit_.charge(code));
        return decoded;
      }
      attempt = {.room = code, .final = true};  // once more, into a buffer of exactly its size
    } else if (!attempt.final && attempt.room < rooms.ceiling) {
      attempt = {.room = rooms.ceiling, .final = true};
    } else {
      return std::unexpected(failure(code, attempt, rooms));
    }
  }
}

// A frame may pass the limit only where its blocks allow more than the limit leaves and the
// room was not chosen for a failing frame; anything else fails with zstd's own answer.
PackageError BlobDecoder::failure(std::size_t code, const Attempt& attempt, const Rooms& rooms) const {
  if (conversions::zstd_lacks_room(code) && rooms.limited && !attempt.final && attempt.room == rooms.capacity &&
      rooms.capacity < rooms.bound.output) {
    return limit_.exceeded();
  }
  return conversions::from_zstd(code).error();
}

// The room to decode into when no header can be trusted:
// - output of at most one scratch buffer: one call into scratch, whose result gives the size;
// - a window larger than measuring may keep: room for all the blocks can produce;
// - else streaming the data once through scratch: exactly its output where it decodes whole
//   within capacity; the limit's error where it passes a limit; else (zstd stopped: damage)
//   room for what came out, the failing block and the margin, whose answer is final: the
//   frames before the damage need no more room, and decoding them again into a larger
//   buffer would cost as much once more.
Result<BlobDecoder::Attempt> BlobDecoder::measured_attempt(ZSTD_DCtx_s* context, std::span<const std::uint8_t> data,
                                                           const Rooms& rooms) {
  const std::span<std::uint8_t> scratch(scratch_.get(), ZSTD_DStreamOutSize());
  if (rooms.most <= scratch.size()) {
    const std::size_t code = decompress(context, scratch.first(rooms.most), data);
    if (!ZSTD_isError(code)) return Attempt{.room = code};
    return Attempt{.room = rooms.ceiling, .final = !conversions::zstd_lacks_room(code)};
  }
  const int window_log = measuring_window_log(rooms.most);
  if (rooms.bound.window > std::uint64_t{1} << window_log) return Attempt{.room = rooms.most};
  const Measure found = measure(context, data, rooms.capacity, window_log, scratch);
  switch (found.end) {
    case Measure::End::Complete: return Attempt{.room = std::min(found.produced, rooms.ceiling)};
    // Output past the capacity: past the limit, or (beyond what the blocks allow) damage.
    case Measure::End::Exceeded:
      if (rooms.limited && rooms.capacity < rooms.bound.output) return std::unexpected(limit_.exceeded());
      return Attempt{.room = rooms.ceiling, .final = true};
    case Measure::End::Stopped: break;
  }
  const std::uint64_t room = checked::add(found.produced, ZSTD_BLOCKSIZE_MAX + DAMAGE_MARGIN).value_or(rooms.ceiling);
  return Attempt{.room = std::min(room, rooms.ceiling), .final = true};
}

}  // namespace qel_package::blob_decoding
