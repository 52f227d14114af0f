// Crafted keys against ordinary keys of the same shape: validation for each kind of key it
// indexes, and the blob digest index. The crafted run is the operation, the ordinary run its
// baseline, so the ratio is what choosing the keys costs.

#include <sstream>
#include <string>

#include "crafted_workload.hpp"
#include "measure.hpp"
#include "suite.hpp"

namespace qel_bench {
namespace {

bool check(benchmark::State& state, const qel_package::Result<void>& result, std::string_view which) {
  if (result) return true;
  std::ostringstream text;
  text << which << ": " << result.error();
  state.SkipWithError(text.str().c_str());
  return false;
}

void validate_keys(benchmark::State& state, KeyFamily family, Records records) {
  const KeyPair& pair = key_pair(family, records);
  const WarmHeap warm;
  // The working sets are sized by the key count, the same for both: the ordinary run warms
  // the heap for either.
  qel_package::Result<void> ordinary = pair.ordinary.validate();
  qel_package::Result<void> crafted;
  Paired paired(state, Fresh::Keep);
  for (auto _ : state) {
    paired.iteration([&] { crafted = pair.crafted.validate(); }, [&] { ordinary = pair.ordinary.validate(); });
  }
  if (!check(state, crafted, "crafted") || !check(state, ordinary, "ordinary")) return;
  paired.report(FaultFigure::None, 0);
  count_records(state, pair.records);
}

// What a read does with the digests of its blobs.
qel_package::BlobIndices index_of(const std::vector<qel_package::Digest>& digests) {
  qel_package::BlobIndices indices;
  indices.reserve(digests.size());
  for (std::uint64_t i = 0; i < digests.size(); ++i) indices.emplace(digests[i], i);
  return indices;
}

void digest_index(benchmark::State& state, Records records) {
  const DigestPair& pair = digest_pair(records);
  const WarmHeap warm;
  benchmark::DoNotOptimize(index_of(pair.ordinary));
  Paired paired(state, Fresh::Keep);
  for (auto _ : state) {
    paired.iteration([&] { benchmark::DoNotOptimize(index_of(pair.crafted)); },
                     [&] { benchmark::DoNotOptimize(index_of(pair.ordinary)); });
  }
  paired.report(FaultFigure::None, 0);
  count_records(state, pair.crafted.size());
}

// A read of the crafted package (which may fail: that is what shared data must come to)
// against a read of the ordinary one, which must succeed.
void read_packages(benchmark::State& state, const PackagePair& pair) {
  qel_package::Result<void> ordinary;
  Paired paired(state, Fresh::Keep);
  for (auto _ : state) {
    paired.iteration([&] { benchmark::DoNotOptimize(qel_package::Application::read(pair.crafted)); },
                     [&] {
                       const auto read = qel_package::Application::read(pair.ordinary);
                       ordinary = read ? qel_package::Result<void>() : std::unexpected(read.error());
                     });
  }
  if (!check(state, ordinary, "ordinary")) return;
  paired.report(FaultFigure::None, 0);
  count_records(state, pair.blobs);
}

}  // namespace

void register_crafted_key_benchmarks() {
  for (BlobAttack attack : {BlobAttack::SharedData, BlobAttack::TinyFrames, BlobAttack::OlderFormatFrames,
                            BlobAttack::LargeWindowBlobs, BlobAttack::LargeWindowFrame}) {
    add_linear(std::string(CRAFTED_PREFIX) + std::string(name_of(attack)),
               [attack](benchmark::State& s, Records records) { read_packages(s, package_pair(attack, records)); });
  }
  constexpr std::size_t KiB = 1 << 10;
  constexpr std::size_t MiB = 1 << 20;
  for (unsigned window_log : {23u, 26u, 27u}) {
    for (bool content_size : {false, true}) {
      const SizedPackages packages{SizedAttack::EmptyBlocks, window_log, content_size};
      add_sized(std::string(CRAFTED_PREFIX) + name_of(packages),
                [packages](benchmark::State& s, std::size_t bytes) { read_packages(s, package_pair(packages, bytes)); },
                {64 * KiB, MiB, 4 * MiB});
    }
  }
  for (const SizedPackages packages : {SizedPackages{SizedAttack::WindowChurn}, SizedPackages{SizedAttack::UnsizedFrame}}) {
    add_sized(std::string(CRAFTED_PREFIX) + name_of(packages),
              [packages](benchmark::State& s, std::size_t bytes) { read_packages(s, package_pair(packages, bytes)); },
              {packages.attack == SizedAttack::UnsizedFrame ? 3 * MiB : MiB});
  }
  for (KeyFamily family : {KeyFamily::Tiles, KeyFamily::HostPages, KeyFamily::ConfigOffsets, KeyFamily::BindingNames}) {
    add_linear(std::string(CRAFTED_PREFIX) + std::string(name_of(family)),
               [family](benchmark::State& s, Records records) { validate_keys(s, family, records); });
  }
  add_linear(std::string(CRAFTED_PREFIX) + "digests", digest_index);
}

}  // namespace qel_bench
