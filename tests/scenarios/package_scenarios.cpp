// The package scenarios: a package written, read back and rebuilt; two applications that
// validation refuses; and the memory element map on both sides of the interleaved region.

#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/application.hpp"
#include "qel_package/memory_element.hpp"
#include "sample.hpp"
#include "scenario_checks.hpp"

using namespace qel_package;

namespace {

// One call on page 1 reads two 16-byte slices, at page offsets 0 and 4096 and file offsets 0 and
// 16, as one batch ending at 2, and writes a single 32-byte slice as one batch ending at 1. Page 1
// is 8192 bytes, so the slice at 4096 fits.
HostExchange batched_host_exchange() {
  HostCall call;
  call.name = "batched";
  call.command = 2;
  call.phases = 4;
  call.inputs = {HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16},
                 HostSlice{.page = 1, .page_offset = 4096, .file_offset = 16, .size = 16}};
  call.outputs = {HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 32}};
  call.invocations = 1;
  call.input_batch_ends = {2};
  call.output_batch_ends = {1};

  HostExchange exchange;
  exchange.startup_mark = 1;
  exchange.command_page = 0;
  exchange.command_offset = 0;
  exchange.pages = {HostPage{.index = 0, .size = 4096}, HostPage{.index = 1, .size = 8192}};
  exchange.attach_order = {0, 1};
  exchange.calls = {std::move(call)};
  return exchange;
}

// Keeps only each element's number, so a range compares as a sequence of numbers.
std::vector<unsigned> numbers_of(const std::vector<MemoryElement>& elements) {
  std::vector<unsigned> numbers;
  for (const MemoryElement& element : elements) numbers.push_back(element.number);
  return numbers;
}

}  // namespace

TEST(tests, round_trip_and_reconstruct) {
  Application app;
  ASSERT_NO_FATAL_FAILURE(app = tests::sample());
  // The added write and exchange must survive the write and the read as well.
  app.device_config_writes.push_back(DeviceConfigWrite{.offset = 0x4018, .value = 0xC000000D});
  app.host_exchange = batched_host_exchange();

  Bytes encoded;
  ASSERT_OK(app.write(encoded));
  ASSERT_OK_AND_ASSIGN(const Application decoded, Application::read(encoded));
  ASSERT_EQ(decoded, app);

  // The image is taken from the decoded copy, so it also checks what the read produced.
  ASSERT_OK_AND_ASSIGN(const Bytes image, decoded.tile_image(0));
  ASSERT_GE(image.size(), 8u) << "the image of tile 0 holds at least 8 bytes";
  const Bytes expected{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(tests::ByteString(std::span(image).first(8)), tests::ByteString(expected));
}

TEST(tests, rejects_overlapping_segments) {
  Application app;
  ASSERT_NO_FATAL_FAILURE(app = tests::sample());
  TileImage& tile = app.tiles.front();
  // A copy of the first segment covers the same addresses twice.
  tile.segments.push_back(tile.segments.front());

  ASSERT_FALSE(app.validate().has_value()) << "validation refuses two segments covering 0x4c000..0x4c008";
}

TEST(tests, rejects_ambiguous_device_configuration) {
  Application app;
  ASSERT_NO_FATAL_FAILURE(app = tests::sample());
  // Two writes to one offset with different values leave the configuration ambiguous.
  app.device_config_writes = {DeviceConfigWrite{.offset = 4, .value = 1}, DeviceConfigWrite{.offset = 4, .value = 2}};

  ASSERT_FALSE(app.validate().has_value()) << "validation refuses two device configuration writes to offset 4";
}

TEST(tests, qel21_effective_elements_follow_region_interleaving) {
  // 0x4c000 is element 0, from 0x4c000 to 0x50000; 0x7ffff and 0x80000 lie in consecutive
  // elements, 0x80000 and 0x87fff in the same one, and 0x88000 starts the next.
  ASSERT_SOME_AND_ASSIGN(const MemoryElement low, qel21_effective_memory_element(0x4c000));
  ASSERT_SOME_AND_ASSIGN(const MemoryElement low_tail, qel21_effective_memory_element(0x7ffff));
  ASSERT_SOME_AND_ASSIGN(const MemoryElement high, qel21_effective_memory_element(0x80000));
  ASSERT_SOME_AND_ASSIGN(const MemoryElement high_same, qel21_effective_memory_element(0x87fff));
  ASSERT_SOME_AND_ASSIGN(const MemoryElement high_next, qel21_effective_memory_element(0x88000));

  ASSERT_EQ(low, (MemoryElement{.number = 0, .start = 0x4c000, .end = 0x50000}));
  ASSERT_EQ(low_tail.number + 1, high.number);
  ASSERT_EQ(high, high_same);
  ASSERT_EQ(high_next.number, high.number + 1);
  ASSERT_EQ(high_next.start, high.end);

  // 0x7fff0 plus 32 bytes crosses 0x80000, so the range touches exactly the two elements on either
  // side of it.
  ASSERT_SOME_AND_ASSIGN(const std::vector<MemoryElement> range, qel21_effective_memory_elements(0x7fff0, 32));
  ASSERT_EQ(numbers_of(range), (std::vector<unsigned>{low_tail.number, high.number}));

  // TILE_MEMORY_BASE itself maps to element 0, so one byte below it maps to none, as does the
  // region limit itself.
  ASSERT_FALSE(qel21_effective_memory_element(TILE_MEMORY_BASE - 1).has_value())
      << "the address below TILE_MEMORY_BASE maps to no element";
  ASSERT_FALSE(qel21_effective_memory_element(QEL21_INTERLEAVED_REGION_LIMIT).has_value())
      << "QEL21_INTERLEAVED_REGION_LIMIT maps to no element";
}
