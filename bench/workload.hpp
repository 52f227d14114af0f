#pragma once
// Deterministic generated workloads (fixed seed) for the benchmarks: packages at two sizes
// (small, large) for the codec-bound operations, and records only at N and 10 N (both far
// beyond the last-level cache) for the linear growth of validation and the reports.
//
// Each tile runs one shared code blob (so de-duplication matters) and owns a data blob that
// is half compressible, half random; its data segment reserves memory beyond its file bytes,
// and a third segment is memory only. Bindings, host pages, host calls (with batch ends),
// entry points and configuration writes grow with the tile count, into the thousands for the
// large size.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <qel_package/qel_package.hpp>

namespace qel_bench {

enum class Size { Small, Large };
// Record workloads: 10N has ten times the tiles (and so the records) of N.
enum class Records { N, TenN };

[[nodiscard]] std::string_view name_of(Size size);
[[nodiscard]] std::string_view name_of(Records records);
[[nodiscard]] std::uint32_t tile_count(Size size);

struct Workload {
  qel_package::Application app;
  // Every byte string handed to add_blob while building app, in order (the code blob once per
  // tile, then the tile's data), for replaying add_blob.
  std::vector<qel_package::Bytes> blob_inputs;
  std::uint64_t records = 0;       // list elements that validation walks
  std::uint64_t digest_bytes = 0;  // length of the build digest's serialisation
  std::uint64_t blob_bytes = 0;    // decoded bytes of all distinct blobs
};

// Built on first use and kept for the rest of the run; passes Application::validate().
[[nodiscard]] const Workload& workload(Size size);

// The package's records without its heavy blobs (every tile maps the same two blobs), for
// validate; passes Application::validate().
struct RecordWorkload {
  qel_package::Application app;
  std::uint64_t records = 0;  // list elements that validation walks
};
[[nodiscard]] const RecordWorkload& record_workload(Records records);

// Execution-cycle profile and memory profile. Each is sized so that N's working set (records,
// message and output) is well past the last-level cache.
[[nodiscard]] const qel_package::ProfileReport& profile_report(Records records);
[[nodiscard]] const qel_package::memory_profile::MemoryProfile& memory_profile(Records records);
// List elements in a report (tiles, samples, metadata; tiles, regions).
[[nodiscard]] std::uint64_t records_of(const qel_package::ProfileReport& report);
[[nodiscard]] std::uint64_t records_of(const qel_package::memory_profile::MemoryProfile& profile);

}  // namespace qel_bench
