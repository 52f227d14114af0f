// Report writers and readers, as records per second at both sizes.

#include <map>

#include "measure.hpp"
#include "suite.hpp"
#include "workload.hpp"

namespace qel_bench {
namespace {

using qel_package::Bytes;

template <class Report>
void write_report(benchmark::State& state, const Report& report) {
  Paired paired(state, Fresh::Keep);
  bool ok = true;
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
  Bytes input;
  if (!report.write(input)) {
    state.SkipWithError("report write failed");
    return;
  }
  Paired paired(state, Fresh::Keep);
  bool ok = true;
  for (auto _ : state) {
    qel_package::Result<Report> read;
    paired.iteration([&] { read = Report::read(input); });
    ok &= read.has_value();
  }
  if (!ok) {
    state.SkipWithError("report read failed");
    return;
  }
  paired.report(FaultFigure::None, 0);
  count_records(state, records_of(report));
}

}  // namespace

void register_report_benchmarks() {
  add("profile_write", [](benchmark::State& s, Size size) { write_report(s, profile_report(size)); });
  add("profile_read", [](benchmark::State& s, Size size) { read_report(s, profile_report(size)); });
  add("memory_profile_write", [](benchmark::State& s, Size size) { write_report(s, memory_profile(size)); });
  add("memory_profile_read", [](benchmark::State& s, Size size) { read_report(s, memory_profile(size)); });
}

}  // namespace qel_bench
