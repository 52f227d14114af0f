#pragma once
// The baselines: what the operations cannot avoid doing, done directly with zstd, SHA-256,
// memset and memcpy on the same bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <qel_package/qel_package.hpp>

namespace qel_bench {

struct Frame {
  std::unique_ptr<std::uint8_t[]> bytes;  // left uninitialised, as a compression buffer can be
  std::size_t size = 0;
};

// zstd level 3 of every blob, each with a fresh context, into a buffer of the compression
// bound; the frames are kept, as a package keeps them.
[[nodiscard]] std::vector<Frame> compress_all(const std::vector<qel_package::Blob>& blobs);

// A blob as a package stores it: the zstd frame, or the raw bytes when the frame is not shorter.
struct StoredBlob {
  qel_package::Bytes data;
  std::uint64_t decoded_size = 0;
  bool compressed = false;
};
[[nodiscard]] std::vector<StoredBlob> stored_blobs(const std::vector<qel_package::Blob>& blobs);

// Decodes every stored blob (fresh context each, into a buffer of its decoded size) and
// hashes the decoded bytes; the decoded blobs are kept, as a read keeps them.
[[nodiscard]] std::vector<qel_package::Blob> decode_all(const std::vector<StoredBlob>& stored);

[[nodiscard]] qel_package::Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace qel_bench
