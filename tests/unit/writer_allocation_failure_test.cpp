// The writers' promise that a failed write leaves the caller's output as it was, tested by
// failing each allocation of a write in turn, with every event enabled.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"
#include "support/allocation_meter.hpp"
#include "support/capture_sink.hpp"
#include "support/succeeded.hpp"

namespace qel_package {
namespace {

using test_support::succeeded;
using testing::AllocationFailure;

using Write = std::function<Result<void>(Bytes&)>;

// A record's write, with the record built beforehand so that the failures fall in the write.
template <class Record>
Write writing(Record record) {
  return [record = std::move(record)](Bytes& output) { return record.write(output); };
}

struct Writer {
  std::string name;
  Write (*make)();
};

void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.name; }

ProfileReport small_report() {
  const ProfileStep step{1, 2, 3, "accumulate", ProfileStepKind::Compute, "gemm", {{"innerBlock", "8"}}};
  return ProfileReport{1'000'000'000, {{7, {{step, 100, 250}}}, {8, {}}}};
}

memory_profile::MemoryProfile small_memory_profile() {
  return memory_profile::MemoryProfile{
      TILE_MEMORY_BASE, TILE_MEMORY_SIZE, {{0, 4, {memory_profile::MemoryRegion{0x4c000, 64, "code", "main", 3, 0, 64}}}}};
}

// Bytes already in the caller's buffer, with no room to spare, so that appending must allocate.
Bytes earlier_bytes() {
  Bytes bytes{0xde, 0xad, 0xbe, 0xef};
  bytes.shrink_to_fit();
  return bytes;
}

struct Attempt {
  Result<void> written;
  bool struck = false;
};

// One write whose allocation number failing fails; the result is moved out, which allocates
// nothing, before the failure is disarmed.
Attempt write_failing(const Write& write, Bytes& output, std::uint64_t failing) {
  const AllocationFailure failure(failing);
  Result<void> written = write(output);
  return Attempt{std::move(written), failure.struck()};
}

class WriterUnderAllocationFailure : public ::testing::TestWithParam<Writer> {};

// A failure anywhere (in the writer, the message runtime or the log sink) either fails the
// write with the output untouched, or is absorbed (a failing sink is ignored) and the write
// appends its whole message; the first run that reaches no failing allocation succeeds.
TEST_P(WriterUnderAllocationFailure, EveryFailureLeavesTheOutputAsItWas) {
  const Write write = GetParam().make();
  const Bytes before = earlier_bytes();
  Bytes complete = before;
  ASSERT_TRUE(succeeded(write(complete)));

  const test_support::ScopedCapture capture(log::LevelFilter::Trace);
  std::uint64_t failed_writes = 0;
  for (std::uint64_t failing = 0;; ++failing) {
    Bytes output = earlier_bytes();
    const Attempt attempt = write_failing(write, output, failing);
    if (!attempt.struck) {
      EXPECT_TRUE(succeeded(attempt.written)) << "with no allocation failing";
      EXPECT_EQ(output, complete);
      break;
    }
    if (attempt.written) {
      EXPECT_EQ(output, complete) << "allocation " << failing << " failed and the write succeeded";
    } else {
      ++failed_writes;
      EXPECT_EQ(output, before) << "allocation " << failing << " failed: " << attempt.written.error();
    }
  }
  EXPECT_GT(failed_writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterUnderAllocationFailure,
    ::testing::Values(
        Writer{"Application", [] { return writing(package_test::sample_application()); }},
        Writer{"ProfileReport", [] { return writing(small_report()); }},
        Writer{"MemoryProfile", [] { return writing(small_memory_profile()); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel_package
