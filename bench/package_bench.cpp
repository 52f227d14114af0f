// Package operations against their baselines.

#include <cstring>
#include <map>
#include <sstream>

#include "baselines.hpp"
#include "measure.hpp"
#include "suite.hpp"
#include "workload.hpp"

namespace qel_bench {
namespace {

using qel_package::Application;
using qel_package::Bytes;

// Turns a failed Result into a benchmark skip that carries the streamed error text, and returns
// whether the caller may go on. Callers return as soon as it is false, so a failed run never
// reaches paired.report.
template <class T>
bool check(benchmark::State& state, const qel_package::Result<T>& result) {
  if (result) return true;
  std::ostringstream text;
  text << result.error();
  state.SkipWithError(text.str().c_str());
  return false;
}

// Writes each size's package once and keeps it for the rest of the process. std::map entries don't
// move, so the returned reference stays valid as other sizes are added. A failed write aborts the
// whole run rather than timing nothing.
const Bytes& package(Size size) {
  static std::map<Size, Bytes> packages;
  Bytes& bytes = packages[size];
  if (bytes.empty() && !workload(size).app.write(bytes)) std::abort();
  return bytes;
}

// Times the package writer against compressing every blob on its own. The last package's size is
// what the fresh-memory figure is divided by.
void write(benchmark::State& state, Size size) {
  const Application& app = workload(size).app;
  Paired paired(state, Fresh::Trim);
  double package_bytes = 0;
  for (auto _ : state) {
    // Both outputs are declared inside the loop so that every iteration writes into empty buffers
    // and never reuses the last one's capacity.
    Bytes output;
    std::vector<Frame> frames;
    qel_package::Result<void> written;
    paired.iteration([&] { written = app.write(output); }, [&] { frames = compress_all(app.blobs); });
    if (!check(state, written)) return;
    package_bytes = static_cast<double>(output.size());
  }
  paired.report(FaultFigure::BeyondBaseline, package_bytes);
}

// The input is either the written package as it lies in its own buffer (word-aligned, so it
// can be read in place) or a copy one byte off alignment.
void read(benchmark::State& state, Size size, bool aligned) {
  const Workload& w = workload(size);
  const Bytes& written = package(size);
  // The copy is made whether or not it is used; one leading pad byte makes subspan(1) start one
  // byte past the allocation's start.
  Bytes shifted(written.size() + 1);
  std::memcpy(shifted.data() + 1, written.data(), written.size());
  const std::span<const std::uint8_t> input =
      aligned ? std::span<const std::uint8_t>(written) : std::span<const std::uint8_t>(shifted).subspan(1);
  // Prepared once outside the loop, so the baseline times only the decoding of the same blobs.
  const std::vector<StoredBlob> stored = stored_blobs(w.app.blobs);

  Paired paired(state, Fresh::Trim);
  std::int64_t peak = 0;
  for (auto _ : state) {
    qel_package::Result<Application> app;
    std::vector<qel_package::Blob> decoded;
    paired.iteration(
        [&] {
          // The window spans only the package read, so peak keeps the largest figure that any
          // iteration's read reaches, not the baseline's.
          const AllocationWindow window;
          app = Application::read(input);
          peak = std::max(peak, window.peak());
        },
        [&] { decoded = decode_all(stored); });
    if (!check(state, app)) return;
  }
  // Fresh memory is measured against decoded blob bytes plus package bytes, the "read" row's fresh
  // column.
  paired.report(FaultFigure::Absolute, static_cast<double>(w.blob_bytes + written.size()));
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(w.blob_bytes);
}

void add_blob(benchmark::State& state, Size size) {
  const Workload& w = workload(size);
  Paired paired(state, Fresh::Keep);
  for (auto _ : state) {
    // add_blob consumes what it is given, so each iteration adds a new copy; the copy is made
    // outside the lambdas handed to paired.iteration.
    std::vector<Bytes> inputs = w.blob_inputs;  // add_blob takes its bytes over
    Application app;
    std::vector<qel_package::Digest> digests;
    // Reserved up front so that the baseline's push_back never grows the vector mid-iteration.
    digests.reserve(inputs.size());
    paired.iteration(
        [&] {
          for (Bytes& bytes : inputs) benchmark::DoNotOptimize(app.add_blob(std::move(bytes)));
        },
        [&] {
          for (const Bytes& bytes : w.blob_inputs) digests.push_back(sha256(bytes));
        });
  }
  paired.report(FaultFigure::None, 0);
}

void build_digest(benchmark::State& state, Size size) {
  const Workload& w = workload(size);
  // As long as the build digest's serialisation, so the baseline hashes the same number of bytes
  // that build_digest feeds.
  const Bytes same_length(w.digest_bytes, 0x5a);
  Paired paired(state, Fresh::Keep);
  for (auto _ : state) {
    paired.iteration([&] { benchmark::DoNotOptimize(w.app.build_digest()); },
                     [&] { benchmark::DoNotOptimize(sha256(same_length)); });
  }
  paired.report(FaultFigure::None, 0);
  state.counters["digest_bytes"] = static_cast<double>(w.digest_bytes);
}

// One tile's image done by hand: a zero-filled buffer and a copy of each segment's file bytes.
struct ImagePlan {
  // The span from the lowest segment address to the highest segment end: 0x25000 bytes for the
  // workload's tiles.
  std::size_t bytes = 0;
  struct Copy {
    std::size_t at;
    const std::uint8_t* from;
    std::size_t size;
  };
  // Only file bytes are copied; memory past a segment's file_size stays as the zero-filled buffer
  // left it.
  std::vector<Copy> copies;
};

std::vector<ImagePlan> image_plans(const Application& app) {
  std::vector<ImagePlan> plans;
  for (const auto& tile : app.tiles) {
    // Starting at the extremes lets the first segment set both bounds.
    std::uint32_t base = UINT32_MAX;
    std::uint32_t end = 0;
    for (const auto& s : tile.segments) {
      base = std::min(base, s.address);
      end = std::max(end, s.address + s.memory_size);
    }
    ImagePlan plan{end - base, {}};
    for (const auto& s : tile.segments) {
      // The copy source points into the app's blob storage, so a plan is only usable while that
      // cached app is unchanged.
      plan.copies.push_back({s.address - base, app.blobs[s.blob].bytes.data() + s.blob_offset, s.file_size});
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

void tile_image(benchmark::State& state, Size size) {
  const Application& app = workload(size).app;
  const std::vector<ImagePlan> plans = image_plans(app);
  double image_bytes = 0;
  for (const auto& plan : plans) image_bytes += static_cast<double>(plan.bytes);
  Paired paired(state, Fresh::Trim);
  for (auto _ : state) {
    bool failed = false;
    paired.iteration(
        [&] {
          for (const auto& tile : app.tiles) {
            auto image = app.tile_image(tile.physical_tile);
            // Failures are collected over every tile and checked after the pair, so one failure
            // ends the run.
            failed |= !image;
            benchmark::DoNotOptimize(image);
          }
        },
        [&] {
          for (const auto& plan : plans) {
            Bytes image(plan.bytes);
            for (const auto& copy : plan.copies) std::memcpy(image.data() + copy.at, copy.from, copy.size);
            benchmark::DoNotOptimize(image);
          }
        });
    if (failed) {
      state.SkipWithError("tile_image failed");
      return;
    }
  }
  paired.report(FaultFigure::BeyondBaseline, image_bytes);
}

void validate(benchmark::State& state, Records records) {
  const RecordWorkload& w = record_workload(records);
  const WarmHeap warm;
  qel_package::Result<void> valid = w.app.validate();  // warms the heap
  Paired paired(state, Fresh::Keep);
  // There is no baseline lambda here; the table uses N's time scaled by the record counts as the
  // baseline.
  for (auto _ : state) paired.iteration([&] { valid = w.app.validate(); });
  // Only the last validation's result is checked.
  if (!check(state, valid)) return;
  paired.report(FaultFigure::None, 0);
  count_records(state, w.records);
}

}  // namespace

void register_package_benchmarks() {
  add("write", write);
  add("read", [](benchmark::State& s, Size size) { read(s, size, true); });
  add("read_unaligned", [](benchmark::State& s, Size size) { read(s, size, false); });
  add("add_blob", add_blob);
  add("build_digest", build_digest);
  add("tile_image", tile_image);
  add_linear("validate", validate);
}

}  // namespace qel_bench
