#pragma once
// Registration of the benchmarks and the summary table that scripts/bench prints.

#include <cstdint>
#include <functional>
#include <string_view>

#include <benchmark/benchmark.h>

#include "workload.hpp"

namespace qel_bench {

// Registers "<operation>/small" and "<operation>/large", timed by the benchmark itself
// (manual time).
void add(std::string_view operation, std::function<void(benchmark::State&, Size)> body);
// Registers "<operation>/N" and "<operation>/10N", whose times give the linear growth.
void add_linear(std::string_view operation, std::function<void(benchmark::State&, Records)> body);

// Registers "<operation>/<size>" for each input size in bytes ("/64KiB", "/1MiB"): rows of
// crafted packages against ordinary packages of the same size, each size judged on its own.
void add_sized(std::string_view operation, std::function<void(benchmark::State&, std::size_t)> body,
               std::initializer_list<std::size_t> sizes);

// Records per second, and the record count that the table uses to judge linear growth.
void count_records(benchmark::State& state, std::uint64_t records);

// Benchmarks of crafted keys against ordinary ones are named with this prefix; the table
// judges their ratio and shows their growth from N to 10N for both kinds of key.
inline constexpr std::string_view CRAFTED_PREFIX = "crafted_";

void register_package_benchmarks();
void register_report_benchmarks();
void register_crafted_key_benchmarks();

}  // namespace qel_bench
