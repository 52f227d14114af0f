// The benchmark main: registers every benchmark at both sizes and prints one table of
// operation, time, baseline, ratio and page-fault figures, judged against the targets.

#include "suite.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "measure.hpp"

namespace qel_bench {

namespace {

template <class Scale>
void register_both(std::string_view operation, std::function<void(benchmark::State&, Scale)> body,
                   std::initializer_list<Scale> scales) {
  for (Scale scale : scales) {
    const std::string name = std::string(operation) + "/" + std::string(name_of(scale));
    benchmark::RegisterBenchmark(name.c_str(), [body, scale](benchmark::State& state) { body(state, scale); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

void add(std::string_view operation, std::function<void(benchmark::State&, Size)> body) {
  register_both(operation, std::move(body), {Size::Small, Size::Large});
}

void add_linear(std::string_view operation, std::function<void(benchmark::State&, Records)> body) {
  register_both(operation, std::move(body), {Records::N, Records::TenN});
}

namespace {

std::string size_name(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + "MiB" : std::to_string(bytes >> 10) + "KiB";
}

}  // namespace

void add_sized(std::string_view operation, std::function<void(benchmark::State&, std::size_t)> body,
               std::initializer_list<std::size_t> sizes) {
  for (std::size_t bytes : sizes) {
    const std::string name = std::string(operation) + "/" + size_name(bytes);
    benchmark::RegisterBenchmark(name.c_str(), [body, bytes](benchmark::State& state) { body(state, bytes); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

void count_records(benchmark::State& state, std::uint64_t records) {
  state.SetItemsProcessed(static_cast<std::int64_t>(records) * state.iterations());
  state.counters["records"] = static_cast<double>(records);
}

namespace {

bool hugetlb_mode() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string(tunables).find("glibc.malloc.hugetlb=1") != std::string::npos;
}

// Targets of the large workload: time ratios, linear growth included (judged with huge pages,
// where fresh-page and TLB costs are mostly out of the figures), and fresh memory touched
// (judged with ordinary pages).
struct Target {
  std::optional<double> ratio;
  std::optional<double> fresh;
  bool linear = false;
};

Target target_of(const std::string& operation) {
  static const std::map<std::string, Target> targets = {
      {"write", {1.10, 1.2}},       {"read", {1.10, 1.1}},       {"read_unaligned", {{}, 1.1}},
      {"add_blob", {1.05, {}}},     {"tile_image", {1.5, {}}},   {"build_digest", {2.0, {}}},
      {"validate", {{}, {}, true}}, {"profile_write", {{}, {}, true}}, {"profile_read", {{}, {}, true}},
      {"memory_profile_write", {{}, {}, true}}, {"memory_profile_read", {{}, {}, true}},
  };
  const auto found = targets.find(operation);
  return found == targets.end() ? Target{} : found->second;
}

std::string seconds_text(double seconds) {
  char text[32];
  if (seconds >= 1) {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  } else if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
  }
  return text;
}

std::string number_text(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

class TableReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median of the repetitions stands for the benchmark.
    for (const Run& run : runs) {
      if (run.error_occurred) {
        errors_.push_back(run.benchmark_name() + ": " + run.error_message);
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      Row* row = find(run.run_name.function_name);
      if (row == nullptr) {
        rows_.push_back({run.run_name.function_name, run.counters});
      } else if (median) {
        row->counters = run.counters;
      }
    }
  }

  void Finalize() override {
    const bool huge = hugetlb_mode();
    std::printf("malloc mode: %s\n", huge ? "hugetlb (GLIBC_TUNABLES=glibc.malloc.hugetlb=1): time ratios judged"
                                          : "ordinary pages: fresh-memory (page fault) figures judged");
    std::printf("%-34s %10s %10s %7s %7s | %9s %9s %7s %7s | %6s %11s | %s\n", "operation", "time", "baseline",
                "ratio", "target", "faults", "base flt", "fresh", "target", "peak", "records/s", "verdict");
    for (const Row& row : rows_) print(row, huge);
    for (const std::string& error : errors_) std::printf("error: %s\n", error.c_str());
    std::printf("time: CPU time of the benchmark thread (user + system); ratio: time / baseline (validate and reports: 10N time / N time scaled by records);\n"
                "fresh: page-faulted bytes (write: beyond its baseline) / package bytes (write), "
                "decoded blob + message bytes (read), image bytes (tile_image); peak: read's peak "
                "allocation / decoded blob bytes;\n"
                "crafted_*: time with crafted keys, baseline with ordinary keys of the same shape; "
                "growth: 10N time / N time scaled by records (crafted, then ordinary);\n"
                "target: shown where this run judges it (large and 10N rows; time ratios and growth with "
                "huge pages, fresh memory with ordinary pages, crafted ratios in both)\n");
  }

 private:
  struct Row {
    std::string name;
    benchmark::UserCounters counters;
  };

  std::optional<double> counter(const Row& row, const char* key) const {
    const auto found = row.counters.find(key);
    if (found == row.counters.end()) return std::nullopt;
    return found->second.value;
  }

  const Row* find(const std::string& name) const {
    for (const Row& row : rows_) {
      if (row.name == name) return &row;
    }
    return nullptr;
  }
  Row* find(const std::string& name) { return const_cast<Row*>(std::as_const(*this).find(name)); }

  // Crafted keys: the ratio to ordinary keys is judged in either malloc mode, since both runs
  // allocate alike; growth, like validate's, only on huge pages.
  static constexpr double CRAFTED_RATIO_TARGET = 1.5;
  // Crafted page indices are sparse, so their lookups are sorted where ordinary pages numbered
  // from zero index a direct table: that row is judged against the bound that holds for any
  // sparse indices, not only crafted ones (bench/README.md).
  static constexpr double SPARSE_PAGES_RATIO_TARGET = 2.5;
  static constexpr double GROWTH_TARGET = 1.2;
  // Frames that make a blob's decoder do work for every block that produces nothing, or give
  // back and take its window, against the writer's packages of the same size.
  static constexpr double DECODER_WORK_RATIO_TARGET = 3.0;

  static double crafted_ratio_target(std::string_view operation) {
    if (operation == "crafted_pages") return SPARSE_PAGES_RATIO_TARGET;
    if (operation.starts_with("crafted_empty_blocks") || operation == "crafted_window_churn") {
      return DECODER_WORK_RATIO_TARGET;
    }
    return CRAFTED_RATIO_TARGET;
  }

  void print_crafted(const Row& row, bool huge) const {
    const std::string operation = row.name.substr(0, row.name.find('/'));
    // Rows of sized packages are judged at every size; the others at 10N, with their growth.
    const bool sized = row.name.ends_with("iB");
    const bool large = row.name.ends_with("/10N") || sized;
    const std::optional<double> ratio = counter(row, "ratio");
    const double target = crafted_ratio_target(operation);
    std::string verdict = "-";
    if (large && ratio) verdict = *ratio <= target ? "met" : "MISSED";
    print_time_row(row.name, counter(row, "op_s").value_or(0), counter(row, "baseline_s"), ratio,
                   large ? std::optional(target) : std::nullopt, counter(row, "records"), verdict);
    const Row* small = find(operation + "/N");
    if (!large || sized || small == nullptr) return;
    print_growth(operation + "/growth", *small, row, "op_s", huge);
    print_growth(operation + "/growth_ordinary", *small, row, "baseline_s", huge);
  }

  // The 10N time of one run (crafted: op_s, ordinary: baseline_s) against N's scaled by the
  // record counts.
  void print_growth(const std::string& name, const Row& small, const Row& large, const char* time_key, bool huge) const {
    const auto small_time = counter(small, time_key);
    const auto large_time = counter(large, time_key);
    const auto small_records = counter(small, "records");
    const auto large_records = counter(large, "records");
    if (!small_time || !large_time || !small_records || !large_records) return;
    const double scaled = *small_time * *large_records / *small_records;
    const double growth = *large_time / scaled;
    const std::string verdict = huge ? (growth <= GROWTH_TARGET ? "met" : "MISSED") : "-";
    print_time_row(name, *large_time, scaled, growth, huge ? std::optional(GROWTH_TARGET) : std::nullopt, large_records,
                   verdict);
  }

  void print_time_row(const std::string& name, double time, std::optional<double> baseline, std::optional<double> ratio,
                      std::optional<double> target, std::optional<double> records, const std::string& verdict) const {
    std::printf("%-34s %10s %10s %7s %7s | %9s %9s %7s %7s | %6s %11s | %s\n", name.c_str(), seconds_text(time).c_str(),
                baseline ? seconds_text(*baseline).c_str() : "-", ratio ? number_text("%.3f", *ratio).c_str() : "-",
                target ? number_text("<=%.2f", *target).c_str() : "-", "-", "-", "-", "-", "-",
                records ? number_text("%.3g", *records / time).c_str() : "-", verdict.c_str());
  }

  void print(const Row& row, bool huge) const {
    if (row.name.starts_with(CRAFTED_PREFIX)) {
      print_crafted(row, huge);
      return;
    }
    const std::string operation = row.name.substr(0, row.name.find('/'));
    const bool large = row.name.ends_with("/large") || row.name.ends_with("/10N");
    const Target target = target_of(operation);
    const double time = counter(row, "op_s").value_or(0);
    std::optional<double> baseline = counter(row, "baseline_s");
    std::optional<double> ratio = counter(row, "ratio");
    std::optional<double> ratio_target = target.ratio;
    if (target.linear && large) {
      // Linear growth: N's time scaled by the record counts is the baseline.
      const Row* small = find(operation + "/N");
      if (small != nullptr && counter(*small, "records") && counter(row, "records")) {
        baseline = counter(*small, "op_s").value_or(0) * *counter(row, "records") / *counter(*small, "records");
        ratio = time / *baseline;
        ratio_target = 1.2;
      }
    }
    const std::optional<double> fresh = counter(row, "fresh_ratio");
    const std::optional<double> records = counter(row, "records");

    // A target is shown only where this run judges it: the large workload's time ratio with
    // huge pages, its fresh memory with ordinary pages.
    std::optional<double> judged_ratio;
    if (large && huge && ratio) judged_ratio = ratio_target;
    std::optional<double> judged_fresh;
    if (large && !huge && fresh) judged_fresh = target.fresh;
    std::string verdict = "-";
    if (judged_ratio || judged_fresh) {
      const bool met = (!judged_ratio || *ratio <= *judged_ratio) && (!judged_fresh || *fresh <= *judged_fresh);
      verdict = met ? "met" : "MISSED";
    }
    const auto or_dash = [](const std::optional<double>& value, const char* format) {
      return value ? number_text(format, *value) : std::string("-");
    };
    std::printf("%-34s %10s %10s %7s %7s | %9s %9s %7s %7s | %6s %11s | %s\n", row.name.c_str(),
                seconds_text(time).c_str(), baseline ? seconds_text(*baseline).c_str() : "-",
                or_dash(ratio, "%.3f").c_str(), or_dash(judged_ratio, "<=%.2f").c_str(),
                or_dash(counter(row, "faults"), "%.0f").c_str(), or_dash(counter(row, "baseline_faults"), "%.0f").c_str(),
                or_dash(fresh, "%.3f").c_str(), or_dash(judged_fresh, "<=%.2f").c_str(),
                or_dash(counter(row, "peak_ratio"), "%.3f").c_str(),
                records ? number_text("%.3g", *records / time).c_str() : "-", verdict.c_str());
  }

  std::vector<Row> rows_;
  std::vector<std::string> errors_;
};

}  // namespace
}  // namespace qel_bench

int main(int argc, char** argv) {
  using namespace qel_bench;
  // Freed memory stays with the process unless a benchmark hands it back (Fresh::Trim), so
  // that the benchmarks on a warm heap measure work, not the kernel's zeroing of fresh pages.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  register_package_benchmarks();
  register_report_benchmarks();
  register_crafted_key_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
