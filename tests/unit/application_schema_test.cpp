/*
 * Pins the binary layout of the generated application schema. It checks where Segment's fields
 * fall in the data section, HostCall's XOR-1 storage of invocations, the defaults seen through a
 * shorter struct, each struct's section sizes, and where Blob's codec is stored. Each test sets
 * known values through a builder and reads the raw data section with little-endian helpers, so a
 * schema change that moves a field fails here.
 */
#include <array>
#include <cstdint>
#include <cstring>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include "application.capnp.h"

namespace qel_package {
namespace {

namespace schema = application_capnp;

std::uint32_t u32_at(kj::ArrayPtr<const kj::byte> data, std::size_t offset) {
  std::uint32_t value = 0;
  // Byte i is shifted by 8 * i, lowest byte first.
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{data[offset + i]} << (8 * i);
  return value;
}

std::uint64_t u64_at(kj::ArrayPtr<const kj::byte> data, std::size_t offset) {
  // Low half at offset, high half at offset + 4.
  return u32_at(data, offset) | std::uint64_t{u32_at(data, offset + 4)} << 32;
}

TEST(ApplicationSchema, SegmentFieldsLieAtTheirFixedPlaces) {
  capnp::MallocMessageBuilder message;
  auto segment = message.initRoot<schema::Segment>();
  segment.setAddress(1);
  segment.setMemorySize(2);
  segment.setBlobIndex(3);
  segment.setBlobOffset(4);
  segment.setFileSize(5);
  segment.setFlags(6);

  const auto data = capnp::toAny(segment.asReader()).getDataSection();
  // 32 bytes are the four data words that SectionSizesMatchTheFormat expects.
  ASSERT_EQ(data.size(), 32U);
  EXPECT_EQ(u32_at(data, 0), 1U);
  EXPECT_EQ(u32_at(data, 4), 2U);
  EXPECT_EQ(u32_at(data, 8), 3U);
  // Layout does not follow setter order: file size lies at byte 12, while the 8-byte blob offset
  // takes the aligned word at 16.
  EXPECT_EQ(u32_at(data, 12), 5U);
  EXPECT_EQ(u64_at(data, 16), 4U);
  EXPECT_EQ(u32_at(data, 24), 6U);
  // The last four bytes are padding and stay zero.
  EXPECT_EQ(u32_at(data, 28), 0U);
}

TEST(ApplicationSchema, InvocationsIsStoredXorOne) {
  for (const std::uint32_t invocations : {0U, 1U, 7U}) {
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<schema::HostCall>();
    call.setInvocations(invocations);
    const auto data = capnp::toAny(call.asReader()).getDataSection();
    // A field is stored XORed with its default, so with a default of 1, zero is stored as 1 and
    // one as 0, and a zeroed word reads as one invocation.
    EXPECT_EQ(u32_at(data, 8), invocations ^ 1U);
    EXPECT_EQ(call.asReader().getInvocations(), invocations);
  }
}

TEST(ApplicationSchema, HostCallWithShortDataSectionReadsInvocationsAsOne) {
  // A one-word struct read as a HostCall: command and phases as stored, invocations its default.
  capnp::MallocMessageBuilder message;
  auto write = message.initRoot<schema::DeviceConfigWrite>();
  write.setOffset(9);
  write.setValue(10);
  // Reinterprets the one-word root as a HostCall: bytes 0 to 3 and 4 to 7 give command and phases,
  // and invocations at byte 8 lies past the section, so its default 1 comes back.
  const auto call = message.getRoot<schema::HostCall>().asReader();
  EXPECT_EQ(call.getCommand(), 9U);
  EXPECT_EQ(call.getPhases(), 10U);
  EXPECT_EQ(call.getInvocations(), 1U);
  // The struct has no pointers, so the list reads as empty.
  EXPECT_EQ(call.getInputBatchEnds().size(), 0U);
}

TEST(ApplicationSchema, SectionSizesMatchTheFormat) {
  struct Expected {
    capnp::StructSchema schema;
    std::uint16_t data_words;
    std::uint16_t pointers;
  };
  // Application's 11 pointers agree with root_pointer::COUNT.
  const std::array<Expected, 12> expected = {{
      {capnp::Schema::from<schema::Application>(), 2, 11},
      {capnp::Schema::from<schema::Blob>(), 2, 2},
      {capnp::Schema::from<schema::TileImage>(), 2, 1},
      {capnp::Schema::from<schema::Segment>(), 4, 0},
      {capnp::Schema::from<schema::Binding>(), 0, 4},
      {capnp::Schema::from<schema::RegionSlice>(), 3, 0},
      {capnp::Schema::from<schema::HostExchange>(), 2, 3},
      {capnp::Schema::from<schema::HostPage>(), 2, 0},
      {capnp::Schema::from<schema::HostCall>(), 2, 5},
      {capnp::Schema::from<schema::HostSlice>(), 4, 0},
      {capnp::Schema::from<schema::EntryPoint>(), 1, 1},
      {capnp::Schema::from<schema::DeviceConfigWrite>(), 1, 0},
  }};
  for (const auto& entry : expected) {
    const auto node = entry.schema.getProto().getStruct();
    // The display name labels which entry failed.
    EXPECT_EQ(node.getDataWordCount(), entry.data_words) << entry.schema.getShortDisplayName().cStr();
    EXPECT_EQ(node.getPointerCount(), entry.pointers) << entry.schema.getShortDisplayName().cStr();
  }
}

TEST(ApplicationSchema, CodecBytesHoldTheEnumerant) {
  capnp::MallocMessageBuilder message;
  auto blob = message.initRoot<schema::Blob>();
  blob.setUncompressedSize(0x0102030405060708);
  blob.setCodec(schema::BlobCodec::ZSTD);
  const auto data = capnp::toAny(blob.asReader()).getDataSection();
  EXPECT_EQ(u64_at(data, 0), 0x0102030405060708U);
  // The enumerant is stored as 16 bits at byte 8, little-endian: ZSTD gives low byte 1 and high
  // byte 0.
  EXPECT_EQ(data[8], 1);
  EXPECT_EQ(data[9], 0);
}

}  // namespace
}  // namespace qel_package
