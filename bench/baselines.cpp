/*
 * Does directly, with OpenSSL's EVP interface and zstd, the hashing, compression and decompression
 * a package's blobs need, as a floor for the operations to be compared against. stored_blobs runs
 * compress_all and keeps each frame only where it is shorter than the raw bytes, recording the
 * decoded size and which form was kept. decode_all turns that output back into blobs, hashing each
 * decoded buffer with sha256. Any library error aborts the process through fail, so no timing ever
 * includes a failed baseline.
 */
#include "baselines.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel_bench {
namespace {

// Prints and aborts instead of returning, so callers need no error path.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "baseline failed: %s\n", what);
  std::abort();
}

}  // namespace

qel_package::Digest sha256(std::span<const std::uint8_t> bytes) {
  qel_package::Digest digest{};
  unsigned int length = 0;
  // EVP_Digest writes the SHA-256 digest straight into the array; length receives the written size
  // and is otherwise unused.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256");
  }
  return digest;
}

std::vector<Frame> compress_all(const std::vector<qel_package::Blob>& blobs) {
  std::vector<Frame> frames;
  frames.reserve(blobs.size());
  for (const auto& blob : blobs) {
    // ZSTD_compressBound is the worst case for this input size, so compression into the buffer
    // cannot run out of room even on incompressible bytes.
    const std::size_t bound = ZSTD_compressBound(blob.bytes.size());
    Frame frame{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bound]), 0};
    ZSTD_CCtx* context = ZSTD_createCCtx();
    frame.size = ZSTD_compressCCtx(context, frame.bytes.get(), bound, blob.bytes.data(),
                                   blob.bytes.size(), qel_package::BLOB_COMPRESSION_LEVEL);
    // The context is freed before the result is checked, so it is released on the failing path
    // too.
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(frame.size)) fail("compression");
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<StoredBlob> stored_blobs(const std::vector<qel_package::Blob>& blobs) {
  std::vector<Frame> frames = compress_all(blobs);
  std::vector<StoredBlob> stored;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const auto& raw = blobs[i].bytes;
    // Equal sizes keep the raw bytes: an 8-byte blob whose frame comes to 17 bytes is stored raw.
    const bool compressed = frames[i].size < raw.size();
    stored.push_back({compressed ? qel_package::Bytes(frames[i].bytes.get(), frames[i].bytes.get() + frames[i].size)
                                 : raw,
                      raw.size(), compressed});
  }
  return stored;
}

std::vector<qel_package::Blob> decode_all(const std::vector<StoredBlob>& stored) {
  std::vector<qel_package::Blob> blobs;
  blobs.reserve(stored.size());
  for (const auto& blob : stored) {
    // The buffer is exactly decoded_size long; zstd reports an error instead of writing past it if
    // the frame decodes to more.
    qel_package::Bytes decoded(blob.decoded_size);
    if (blob.compressed) {
      ZSTD_DCtx* context = ZSTD_createDCtx();
      const std::size_t size = ZSTD_decompressDCtx(context, decoded.data(), decoded.size(),
                                                   blob.data.data(), blob.data.size());
      ZSTD_freeDCtx(context);
      if (ZSTD_isError(size)) fail("decompression");
    } else {
      // A raw blob's data is as long as its decoded_size, as stored_blobs builds it, so the copy
      // fills the buffer exactly.
      std::memcpy(decoded.data(), blob.data.data(), blob.data.size());
    }
    blobs.push_back({sha256(decoded), std::move(decoded)});
  }
  return blobs;
}

}  // namespace qel_bench
