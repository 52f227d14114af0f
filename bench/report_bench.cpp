// Report writers and readers, as records per second at N and 10 N records.

#include <optional>

#include "measure.hpp"
#include "suite.hpp"
#include "workload.hpp"

namespace qel_bench {
namespace {

using qel_package::Bytes;

// Writes into a fresh buffer in every timed iteration. ok gathers the warm-up write and every
// timed write, so a single failure skips the benchmark once the loop ends.
template <class Report>
void write_report(benchmark::State& state, const Report& report) {
  const WarmHeap warm;
  bool ok = [&] {  // warms the heap
    Bytes output;
    return report.write(output).has_value();
  }();
  Paired paired(state, Fresh::Keep);
  for (auto _ : state) {
    Bytes output;
    paired.iteration([&] { ok &= report.write(output).has_value(); });
  }
  if (!ok) {
    state.SkipWithError("report write failed");
    return;
  }
  paired.report(FaultFigure::None, 0);
  count_records(state, records_of(report));
}

template <class Report>
void read_report(benchmark::State& state, const Report& report) {
  const WarmHeap warm;
  Bytes input;
  // The input is written once, outside timing, and a failed write skips the benchmark before
  // anything is read.
  if (!report.write(input)) {
    state.SkipWithError("report write failed");
    return;
  }
  std::optional<qel_package::Result<Report>> read(Report::read(input));  // warms the heap
  // Each read's success is folded into ok after its iteration, and any failure skips the benchmark
  // after the loop.
  bool ok = read->has_value();
  Paired paired(state, Fresh::Keep);
  for (auto _ : state) {
    read.reset();  // the previous result's memory is reused, as the write's output is
    paired.iteration([&] { read.emplace(Report::read(input)); });
    ok &= read->has_value();
  }
  if (!ok) {
    state.SkipWithError("report read failed");
    return;
  }
  paired.report(FaultFigure::None, 0);
  count_records(state, records_of(report));
}

}  // namespace

// Each benchmark writes or reads the cached report for N and for 10N; their record counts let the
// table judge linear growth.
void register_report_benchmarks() {
  add_linear("profile_write", [](benchmark::State& s, Records n) { write_report(s, profile_report(n)); });
  add_linear("profile_read", [](benchmark::State& s, Records n) { read_report(s, profile_report(n)); });
  add_linear("memory_profile_write", [](benchmark::State& s, Records n) { write_report(s, memory_profile(n)); });
  add_linear("memory_profile_read", [](benchmark::State& s, Records n) { read_report(s, memory_profile(n)); });
}

}  // namespace qel_bench
