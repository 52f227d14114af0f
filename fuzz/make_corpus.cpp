// Writes the seed corpus: valid messages of each format and the hostile cases, one file each,
// into <directory>/<harness>/ (default: fuzz/corpus). Run it again after a format changes.
//
//   qel_package_make_corpus [directory]

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "framing.hpp"
#include "support/crafted_packages.hpp"
#include "support/hostile_messages.hpp"
#include "support/hostile_packages.hpp"
#include "qel_package/application.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"
#include "support/seed_values.hpp"

namespace {

using namespace qel_package;
using namespace qel_package::testing;

struct Seed {
  std::string name;
  Bytes bytes;
};

Bytes with(Bytes bytes, std::string_view from, std::string_view to) {
  replace_once(bytes, from, to);
  return bytes;
}

Bytes with_trailing(Bytes bytes, std::size_t count) {
  bytes.resize(bytes.size() + count, 0x5A);
  return bytes;
}

// A single-segment message keeps its root's first data word at byte 16.
Bytes with_version(Bytes bytes, std::uint8_t version) {
  bytes.at(16) = version;
  return bytes;
}

// Zero-sized records of the format's largest kind, as many as its read budget allows: the
// most a short message can make a read build.
Seed zero_sized_records_at_the_budget(Format format, std::uint64_t record_bytes) {
  const std::uint64_t message_bytes = zero_sized_records(format, 1).size();
  const std::uint64_t count = framing::ReadBudget::allowance(message_bytes) / record_bytes;
  return {"zero-sized-records-at-the-budget", zero_sized_records(format, static_cast<std::uint32_t>(count))};
}

// Seeds that damage the framing or the pointers, the same for every format.
std::vector<Seed> hostile_seeds(Format format) {
  return {
      {"segment-of-four-gigawords", huge_segment_table()},
      {"framing-claims-more-than-follows", short_message(1u << 20, 3)},
      {"511-segments", null_root_segments(511)},
      {"512-segments", null_root_segments(512)},
      {"root-outside-its-segment", root_outside_segment()},
      {"header-only", header_only(format)},
      {"chain-deeper-than-nesting-limit", deep_pointer_chain(format, 70)},
      {"zero-sized-tiles", zero_sized_tiles(format, (1u << 29) - 1)},
      {"shared-child-list", shared_child_list(format, 64, 256)},
      {"text-without-closing-zero", unterminated_text(format)},
  };
}

std::vector<Seed> application_seeds() {
  const std::string marker = "~marker~";
  Application minimal;
  minimal.tiles = {TileImage{}};
  Bytes trailing = written(sample_application());
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  Bytes claim = written(sample_application());
  const BlobPlace place = locate_blob(claim, 0);
  for (int byte = 0; byte < 8; ++byte) claim[place.uncompressed_size + byte] = 0xFF;
  std::vector<Seed> seeds = {
      {"valid-sample", written(sample_application())},
      {"valid-minimal", written(minimal)},
      {"valid-with-trailing-bytes", trailing},
      {"zstd-blob-claiming-exabytes", claim},
      {"colliding-tile-numbers", colliding_tiles_package()},
      {"invalid-utf8-target", with(written(sample_application()), "qel21", "qe\xff" "21")},
      {"invalid-utf8-host-call-name",
       with(written(sample_application(ApplicationText::HostCallName, marker)), marker, "ab\xff" "cdefg")},
      // Decompression bombs: 128 KiB per 4 bytes, empty blocks, and a claimed GiB held by nothing.
      {"zstd-rle-bomb", rle_bomb_package(66'000)},
      {"zstd-empty-blocks", empty_blocks_package(120'000)},
      {"zstd-frame-claiming-a-gibibyte", claimed_gibibyte_package(25'000)},
      zero_sized_records_at_the_budget(Format::Application, sizeof(HostCall)),
      // Blob data shared between blobs, frames without sizes, a size that lies, a bomb
      // followed by bytes that are not part of its message, and validation at the budget.
      {"shared-zstd-data", shared_data_package(1024, true)},
      {"shared-raw-data", shared_data_package(1024, false)},
      {"tiny-frames-without-sizes", tiny_frames_package(740, 16, false)},
      {"rle-blob-claiming-a-tebibyte", package_with_blob_data(zstd_rle_frame(std::uint64_t{4} << 20), std::uint64_t{1} << 40)},
      {"zstd-rle-bomb-with-trailing-bytes", with_trailing(rle_bomb_package(6600), 64 * 1024)},
      // Frames of zstd's older formats, damaged frames recording 4 GiB or nothing, and windows
      // beyond what a read accepts (and the largest it accepts).
      {"older-format-frames", empty_frames_package(7600, FrameFormat::Legacy)},
      {"damaged-frame-claiming-4-gibibytes", damaged_frame_package(zstd_damaged_frame(), std::uint64_t{4} << 30)},
      {"damaged-frame-claiming-nothing", damaged_frame_package(zstd_truncated_block_frame(), 0)},
      {"frames-with-2-28-windows", window_frames_package(2000, 17, 28, std::uint64_t{1} << 30)},
      {"frames-with-2-27-windows", window_frames_package(100, 17, 27, std::uint64_t{1} << 30)},
      {"frames-with-2-41-windows", window_frames_package(100, 17, 41, std::nullopt)},
      // Frames that claim much and produce little, or that would make a decoder give back and
      // take its window again: empty compressed blocks under the largest window, with and
      // without content sizes; windows that alternate and rise; blocks over the format's maximum.
      {"empty-compressed-blocks-under-2-27-windows", empty_compressed_blocks_package(64 << 10, {27, 511, false}, std::uint64_t{1} << 30)},
      {"empty-compressed-blocks-with-sizes", empty_compressed_blocks_package(64 << 10, {27, 511, true}, std::uint64_t{1} << 30)},
      {"window-churn", window_churn_package(64 << 10)},
      {"rising-windows", rising_windows_package()},
      {"rle-blocks-over-the-maximum", damaged_frame_package(zstd_rle_blocks_frame({131'073, 131'072}), 262'145)},
      {"zero-sized-binding-slices-at-the-budget",
       zero_sized_slices_package(SliceOwner::Binding, slices_at_the_budget(SliceOwner::Binding, 0), 0)},
  };
  for (auto& seed : hostile_seeds(Format::Application)) seeds.push_back(std::move(seed));
  return seeds;
}

std::vector<Seed> profile_seeds() {
  const std::string marker = "~marker~";
  std::vector<Seed> seeds = {
      {"valid-sample", written(sample_profile())},
      {"valid-empty", written(ProfileReport{})},
      {"valid-version-1", with_version(written(sample_profile()), 1)},
      {"version-4", with_version(written(sample_profile()), 4)},
      {"invalid-utf8-kernel", with(written(sample_profile(ProfileText::Kernel, marker)), marker, "ab\xff" "cdefg")},
      zero_sized_records_at_the_budget(Format::Profile, sizeof(CycleSample)),
  };
  for (auto& seed : hostile_seeds(Format::Profile)) seeds.push_back(std::move(seed));
  return seeds;
}

std::vector<Seed> memory_profile_seeds() {
  const std::string marker = "~marker~";
  std::vector<Seed> seeds = {
      {"valid-sample", written(sample_memory_profile())},
      {"valid-empty", written(memory_profile::MemoryProfile{})},
      {"version-2", with_version(written(sample_memory_profile()), 2)},
      {"invalid-utf8-name",
       with(written(sample_memory_profile(MemoryProfileText::Name, marker)), marker, "ab\xff" "cdefg")},
      zero_sized_records_at_the_budget(Format::MemoryProfile, sizeof(memory_profile::MemoryRegion)),
  };
  for (auto& seed : hostile_seeds(Format::MemoryProfile)) seeds.push_back(std::move(seed));
  return seeds;
}

void write_seeds(const std::filesystem::path& directory, const std::vector<Seed>& seeds) {
  std::filesystem::create_directories(directory);
  for (const auto& seed : seeds) {
    std::ofstream out(directory / seed.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (directory / seed.name).string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path corpus = argc > 1 ? argv[1] : "fuzz/corpus";
  try {
    const auto application = application_seeds();
    write_seeds(corpus / "application_read", application);
    write_seeds(corpus / "application_round_trip", application);
    write_seeds(corpus / "profile_read", profile_seeds());
    write_seeds(corpus / "memory_profile_read", memory_profile_seeds());
  } catch (const std::exception& error) {
    std::cerr << "make_corpus: " << error.what() << "\n";
    return 1;
  }
  std::cout << "seed corpus written to " << corpus << "\n";
  return 0;
}
