#pragma once
// Workloads of crafted keys: for each kind of key that validation indexes, one application
// with keys chosen against validation's tables (see tests/support/crafted_keys.hpp) and one
// with ordinary keys of the same shape, alike in everything else. At N there are 10,000 keys,
// at 10N 100,000.

#include <cstdint>
#include <string_view>
#include <vector>

#include <qel_package/qel_package.hpp>

#include "workload.hpp"

namespace qel_bench {

enum class KeyFamily {
  Tiles,          // tile numbers, each tile with one small segment
  HostPages,      // page indices (a quarter of the keys), then one host slice per key, all on the last page
  ConfigOffsets,  // configuration write offsets, multiples of 4
  BindingNames,   // input binding names of 63 bytes
};

[[nodiscard]] std::string_view name_of(KeyFamily family);
[[nodiscard]] std::uint32_t key_count(Records records);

struct KeyPair {
  qel_package::Application ordinary;
  qel_package::Application crafted;
  std::uint64_t records = 0;  // list elements that validation walks, the same in both
};

// Built on first use and kept for the rest of the run; both pass Application::validate().
[[nodiscard]] const KeyPair& key_pair(KeyFamily family, Records records);

struct DigestPair {
  std::vector<qel_package::Digest> ordinary;  // random
  std::vector<qel_package::Digest> crafted;   // all in one bucket of a reserved BlobIndices
};
[[nodiscard]] const DigestPair& digest_pair(Records records);

// Packages that attack blob decoding, against ordinary packages of about the same size.
enum class BlobAttack {
  SharedData,  // zstd blobs whose data all point into one run of tiny frames (a tenth of the
               // key count); ordinary: as many blobs of 8 bytes, written by the library
  TinyFrames,  // blobs of 16 bytes, each one frame that records no content size; ordinary:
               // the same frames with their sizes
  OlderFormatFrames,  // one blob of empty frames of zstd's formats before the standard one
                      // (v0.5 and v0.7 in turn); ordinary: as many standard empty frames
  LargeWindowBlobs,   // blobs of 17 bytes whose frames declare the largest window a read
                      // accepts (2^27) and record 2^30 bytes; ordinary: the same with 2^17
  LargeWindowFrame,   // one blob of 400 bytes per key, its frame declaring a 2^27 window;
                      // ordinary: the same frame as zstd wrote it (its window fits the content)
};

[[nodiscard]] std::string_view name_of(BlobAttack attack);

struct PackagePair {
  qel_package::Bytes ordinary;
  qel_package::Bytes crafted;
  std::uint64_t blobs = 0;
};
[[nodiscard]] const PackagePair& package_pair(BlobAttack attack, Records records);

// Packages of a given size that attack blob decoding, against a package the library writes of
// about the same size (half code-like bytes, half zeros, in 4 KiB blobs).
enum class SizedAttack {
  EmptyBlocks,     // blobs of 8 bytes, each one frame of 511 empty compressed blocks and one raw block
  WindowChurn,     // blobs of a 2^27-window frame of 8 bytes and 130 empty frames each
  UnsizedFrame,    // one blob, one frame without a content size; ordinary: the same with one
};
struct SizedPackages {
  SizedAttack attack = SizedAttack::EmptyBlocks;
  unsigned window_log = 27;   // EmptyBlocks
  bool content_size = false;  // EmptyBlocks
};
[[nodiscard]] std::string name_of(const SizedPackages& packages);
[[nodiscard]] const PackagePair& package_pair(const SizedPackages& packages, std::size_t package_bytes);

}  // namespace qel_bench
