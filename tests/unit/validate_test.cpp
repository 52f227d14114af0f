/*
 * Tests Application::validate with a table of named cases. Each case applies one change to a copy
 * of base(), a small valid application, and expects either no error or one exact Invalid message.
 * Only the first broken rule is reported. The table's numbered groups follow the check order:
 * tiles present, device configuration writes, tiles with their segments, bindings, host pages, the
 * start-up command word, then each host call. Cases named with "wins_over" break two rules at once
 * to pin down which one is reported.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qel_package/application.hpp"
#include "support/succeeded.hpp"

namespace qel_package {
namespace {

using test_support::succeeded;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Uses blob 0 from offset 0, with no file bytes unless file_size is given.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::uint32_t file_size = 0) {
  return Segment{.address = address, .memory_size = memory_size, .blob = 0, .blob_offset = 0, .file_size = file_size, .flags = 0};
}

// Builds a binding with a single slice of size bytes at the given tile and address.
Binding binding(std::string name, std::uint32_t tile, std::uint32_t address, std::uint64_t size) {
  return Binding{.name = std::move(name), .dtype = "f32", .shape = {4}, .slices = {RegionSlice{tile, address, 0, size}}};
}

// A small application that passes every rule: two tiles, one binding of each kind, two host
// pages and one call named "batched" with two inputs and one output.
Application base() {
  Application app;
  // One 64-byte blob. Each segment's file bytes (0x40, 0x10, 0x20) fit in it from offset 0.
  app.blobs.push_back(Blob{.digest = {}, .bytes = Bytes(64, 0xab)});
  // The two segments touch at 0x4c100 without overlapping.
  app.tiles.push_back(TileImage{.physical_tile = 0, .segments = {segment(0x4c000, 0x100, 0x40), segment(0x4c100, 0x100, 0x10)}});
  app.tiles.push_back(TileImage{.physical_tile = 1, .segments = {segment(0x80000, 0x1000, 0x20)}});
  // Every binding lies inside the tile window the cases below accept, from 0x4c000 up to 0xe8000.
  app.inputs.push_back(binding("x", 0, 0x50000, 0x100));
  app.outputs.push_back(binding("y", 1, 0x81000, 0x100));
  app.weights.push_back(binding("w", 0, 0x51000, 0x200));
  // Offsets 0 and 4 are both multiples of 4 and distinct.
  app.device_config_writes = {{0, 1}, {4, 2}};
  auto& exchange = app.host_exchange;
  // Page indexes 0 and 1, 4096 bytes each. The command word sits at offset 0 of page 0.
  exchange.pages = {{0, 4096}, {1, 4096}};
  exchange.attach_order = {0, 1};
  exchange.command_page = 0;
  exchange.command_offset = 0;
  HostCall call;
  call.name = "batched";
  // The inputs cover page 1 bytes 0..64 and 64..128, and the output covers 128..160. invocations
  // and both batch-end lists keep their defaults, which this valid base shows are accepted.
  call.inputs = {HostSlice{1, 0, 0, 64}, HostSlice{1, 64, 0, 64}};
  call.outputs = {HostSlice{1, 128, 0, 32}};
  exchange.calls.push_back(call);
  return app;
}

// The first host call, which most call cases change.
HostCall& call(Application& app) { return app.host_exchange.calls.front(); }
std::vector<Segment>& segments(Application& app, std::size_t tile = 0) { return app.tiles[tile].segments; }

struct Case {
  std::string name;
  std::function<void(Application&)> mutate;
  std::optional<std::string> expected;  // none: the mutated application is valid
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::vector<Case>& cases() {
  using A = Application&;
  // Built once and kept for the life of the program; ValuesIn reads it when the suite is
  // instantiated.
  static const std::vector<Case> table = {
      // 1: tiles present
      {"no_tiles", [](A a) { a.tiles.clear(); }, "application has no tiles"},
      {"no_tiles_wins_over_everything",
       [](A a) {
         // With no tiles, the broken config write, unnamed input on tile 9 and duplicate page are
         // never reached.
         a.tiles.clear();
         a.device_config_writes.push_back({2, 0});
         a.inputs.push_back(binding("", 9, 0, 1));
         a.host_exchange.pages.push_back({0, 1});
       },
       "application has no tiles"},

      // 2: configuration writes
      {"config_offsets_0_and_4_pass", [](A a) { a.device_config_writes = {{0, 7}, {4, 7}}; }, std::nullopt},
      {"config_offset_unaligned", [](A a) { a.device_config_writes.push_back({2, 0}); },
       "unaligned or duplicate device configuration write"},
      {"config_offset_duplicate_equal_values", [](A a) { a.device_config_writes = {{4, 9}, {4, 9}}; },
       "unaligned or duplicate device configuration write"},
      {"config_wins_over_duplicate_tile",
       [](A a) {
         // Offset 1 is unaligned. Renumbering tile 1 to 0 makes a duplicate, but configuration
         // writes are checked first.
         a.device_config_writes.push_back({1, 0});
         a.tiles[1].physical_tile = 0;
       },
       "unaligned or duplicate device configuration write"},

      // 3.1: unique tile numbers
      {"duplicate_tile",
       [](A a) {
         a.tiles[0].physical_tile = 7;
         a.tiles[1].physical_tile = 7;
       },
       "duplicate physical tile 7"},
      {"duplicate_tile_wins_over_its_broken_segments",
       [](A a) {
         a.tiles[0].physical_tile = 7;
         a.tiles[1].physical_tile = 7;
         // Tile 1's segments go below the base, overflow and overlap, yet its repeated number is
         // reported before any of them.
         segments(a, 1) = {segment(0, 1), segment(kU32Max, 1), segment(0x80000, 8), segment(0x80000, 8)};
       },
       "duplicate physical tile 7"},
      // Tile 0 is the smallest repeated number, but tile 1 repeats first in stored order.
      {"first_repeat_in_stored_order_is_reported",
       [](A a) {
         // The tiles become 0, 1, 7, 1, 0. Number 1 repeats at index 3, before 0 repeats at index
         // 4.
         a.tiles.push_back(TileImage{.physical_tile = 7});
         a.tiles.push_back(TileImage{.physical_tile = 1});
         a.tiles.push_back(TileImage{.physical_tile = 0});
       },
       "duplicate physical tile 1"},
      {"broken_first_tile_wins_over_later_duplicate",
       [](A a) {
         // 0x4bfff is one byte below 0x4c000, the lowest accepted segment address. The appended
         // copy of tile 1 repeats its number, but tile 0 comes earlier in the walk.
         segments(a, 0).push_back(segment(0x4bfff, 1));
         a.tiles.push_back(a.tiles[1]);
       },
       "invalid segment on tile 0"},

      // 3.2 a: segment end overflow
      {"segment_address_overflow", [](A a) { segments(a).push_back(segment(kU32Max, 1)); }, "segment address overflow"},
      {"segment_overflow_wins_over_later_invalid_segment",
       [](A a) { segments(a) = {segment(kU32Max, 1), segment(0, 1)}; }, "segment address overflow"},
      {"earlier_invalid_segment_wins_over_overflow", [](A a) { segments(a) = {segment(0, 1), segment(kU32Max, 1)}; },
       "invalid segment on tile 0"},

      // 3.2 b: segment inside tile memory and its blob
      {"segment_ends_exactly_at_limit", [](A a) { segments(a) = {segment(0x4c000, 0x9c000)}; }, std::nullopt},
      {"segment_one_byte_beyond_limit", [](A a) { segments(a) = {segment(0x4c000, 0x9c001)}; }, "invalid segment on tile 0"},
      {"segment_below_base", [](A a) { segments(a) = {segment(0x4bfff, 1)}; }, "invalid segment on tile 0"},
      {"segment_on_other_tile_names_that_tile", [](A a) { segments(a, 1).push_back(segment(0xe7fff, 2)); },
       "invalid segment on tile 1"},
      {"segment_file_size_beyond_memory_size", [](A a) { segments(a)[1] = segment(0x4c100, 8, 9); }, "invalid segment on tile 0"},
      {"segment_blob_index_out_of_range", [](A a) { segments(a)[1].blob = 1; }, "invalid segment on tile 0"},
      {"no_blobs_fails_even_empty_segment",
       [](A a) {
         // With no blobs, blob index 0 is refused even for a segment with no file bytes.
         a.blobs.clear();
         segments(a) = {segment(0x4c000, 0)};
         segments(a, 1).clear();
       },
       "invalid segment on tile 0"},
      {"segment_file_beyond_blob", [](A a) { segments(a)[0].file_size = 65; }, "invalid segment on tile 0"},
      {"segment_empty_file_at_blob_end_passes",
       [](A a) {
         // Offset 64 equals the blob size, so an empty range at the very end passes. Offset 65 (at
         // 514) does not.
         segments(a)[0].file_size = 0;
         segments(a)[0].blob_offset = 64;
       },
       std::nullopt},
      {"segment_empty_file_beyond_blob_end",
       [](A a) {
         segments(a)[0].file_size = 0;
         segments(a)[0].blob_offset = 65;
       },
       "invalid segment on tile 0"},
      {"segment_file_ends_at_blob_end_passes",
       [](A a) {
         // 0x20 + 0x20 = 0x40, which ends exactly at the 64-byte blob end.
         segments(a)[0].file_size = 0x20;
         segments(a)[0].blob_offset = 0x20;
       },
       std::nullopt},
      {"segment_blob_offset_sum_overflows_64_bits",
       [](A a) {
         // kU64Max + 1 wraps to 0, and the check must still refuse it.
         segments(a)[0].blob_offset = kU64Max;
         segments(a)[0].file_size = 1;
       },
       "invalid segment on tile 0"},
      {"invalid_segment_wins_over_overlap",
       [](A a) {
         // The copied segment would overlap, but 0x4c000 + 0x9c001 ends at 0xe8001, one past
         // 0xe8000. All of a tile's segments are checked before overlap is.
         segments(a).push_back(segments(a)[0]);
         segments(a).push_back(segment(0x4c000, 0x9c001));
       },
       "invalid segment on tile 0"},

      // 3.3: overlap, reported in sorted order
      {"same_segment_twice", [](A a) { segments(a) = {segment(0x4c000, 8), segment(0x4c000, 8)}; },
       "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c008"},
      {"overlap_reported_in_sorted_order",
       [](A a) { segments(a) = {segment(0x4c100, 0x3f00), segment(0x80000, 0x8000), segment(0x4c000, 0x200)}; },
       "overlapping segments on tile 0: 0x4c000..0x4c200 and 0x4c100..0x50000"},
      {"overlap_equal_starts_shorter_first", [](A a) { segments(a) = {segment(0x4c000, 0x4000), segment(0x4c000, 0x200)}; },
       "overlapping segments on tile 0: 0x4c000..0x4c200 and 0x4c000..0x50000"},
      {"overlap_first_neighbours_in_sorted_order",
       [](A a) {
         // In address order, 0x90000..0x90100 and 0x90010..0x90020 are the first overlapping
         // neighbours, even though the 0xa0000 pair is stored first.
         segments(a, 1) = {segment(0xa0000, 0x100), segment(0xa0080, 0x100), segment(0x90000, 0x100), segment(0x90010, 0x10)};
       },
       "overlapping segments on tile 1: 0x90000..0x90100 and 0x90010..0x90020"},
      {"overlap_hex_is_lower_case", [](A a) { segments(a, 1) = {segment(0xabcd0, 0x30), segment(0xabcef, 0x1)}; },
       "overlapping segments on tile 1: 0xabcd0..0xabd00 and 0xabcef..0xabcf0"},
      {"touching_segments_pass", [](A a) { segments(a) = {segment(0x4c100, 0x100), segment(0x4c000, 0x100)}; }, std::nullopt},
      {"empty_segment_inside_another_passes", [](A a) { segments(a).push_back(segment(0x4c010, 0)); }, std::nullopt},
      {"overlap_on_first_tile_wins_over_later_tile",
       [](A a) {
         // Tile 1's segment below the base is on a later tile, so tile 0's overlap is reported
         // first.
         segments(a).push_back(segment(0x4c000, 8));
         segments(a, 1).push_back(segment(0, 1));
       },
       "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c100"},
      {"overlap_wins_over_bindings",
       [](A a) {
         // Emptying the input name breaks a binding rule, which is checked only after every tile
         // passes.
         segments(a).push_back(segment(0x4c000, 8));
         a.inputs[0].name.clear();
       },
       "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c100"},

      // 5.1: binding names, one name space
      {"input_and_weight_share_name", [](A a) { a.inputs[0].name = "w"; }, "empty or duplicate binding w"},
      {"output_and_weight_share_name", [](A a) { a.weights[0].name = "y"; }, "empty or duplicate binding y"},
      {"two_inputs_share_name", [](A a) { a.inputs.push_back(binding("x", 0, 0x60000, 1)); }, "empty or duplicate binding x"},
      {"first_repeated_name_in_walk_order_is_reported",
       [](A a) {
         // Walking inputs, outputs and weights gives the names x, y, w, y, x. y repeats at index
         // 3, before x repeats at 4.
         a.weights.push_back(binding("y", 0, 0x52000, 1));
         a.weights.push_back(binding("x", 0, 0x53000, 1));
       },
       "empty or duplicate binding y"},
      {"empty_name_after_a_repeat_is_not_reported",
       [](A a) {
         // x repeats at index 3, before the empty name at index 4 is reached.
         a.weights.push_back(binding("x", 0, 0x52000, 1));
         a.weights.push_back(binding("", 0, 0x53000, 1));
       },
       "empty or duplicate binding x"},
      {"empty_binding_name", [](A a) { a.outputs[0].name.clear(); }, "empty or duplicate binding "},
      {"input_slices_checked_before_later_duplicate",
       [](A a) {
         // Input x's bad tile is reported before the output named x repeats it, so each binding's
         // slices are checked before later bindings are.
         a.inputs[0].slices[0].tile = 9;
         a.outputs[0].name = "x";
       },
       "binding x references invalid tile memory"},
      {"bad_input_wins_over_bad_weight",
       [](A a) {
         // The input's slice is 2^32 bytes, and it comes before the weight's empty name in walk
         // order.
         a.weights[0].name.clear();
         a.inputs[0].slices[0].size = 1ULL << 32;
       },
       "binding x slice is too large"},

      // 5.2: binding slices
      {"slice_too_large", [](A a) { a.weights[0].slices[0].size = 1ULL << 32; }, "binding w slice is too large"},
      {"slice_too_large_wins_over_overflow",
       [](A a) {
         // Sizes of 2^32 and above are refused as too large before the address sum is formed. A
         // smaller size whose end passes 32 bits is refused with "binding address overflow".
         a.weights[0].slices[0].tile_address = kU32Max;
         a.weights[0].slices[0].size = kU64Max;
       },
       "binding w slice is too large"},
      {"slice_address_overflow", [](A a) { a.weights[0].slices[0] = {0, 0x4c000, 0, kU32Max}; }, "binding address overflow"},
      {"slice_on_missing_tile", [](A a) { a.weights[0].slices[0].tile = 2; }, "binding w references invalid tile memory"},
      {"slice_below_base", [](A a) { a.weights[0].slices[0].tile_address = 0x4bfff; }, "binding w references invalid tile memory"},
      {"slice_beyond_limit", [](A a) { a.weights[0].slices[0] = {1, 0xe7f00, 0, 0x101}; },
       "binding w references invalid tile memory"},
      {"slice_ends_exactly_at_limit", [](A a) { a.weights[0].slices[0] = {1, 0xe7f00, 0, 0x100}; }, std::nullopt},
      {"empty_slice_at_limit_passes", [](A a) { a.weights[0].slices[0] = {1, 0xe8000, 0, 0}; }, std::nullopt},
      {"binding_wins_over_page_table",
       [](A a) {
         // Tile 5 does not exist. The duplicate page index 1 is a later rule.
         a.outputs[0].slices[0].tile = 5;
         a.host_exchange.pages.push_back({1, 8});
       },
       "binding y references invalid tile memory"},

      // 6: host page table
      {"duplicate_page_index", [](A a) { a.host_exchange.pages.push_back({1, 8}); }, "invalid host page table"},
      {"attach_order_names_missing_page", [](A a) { a.host_exchange.attach_order = {0, 2}; }, "invalid host page table"},
      {"attach_order_repeats_pass", [](A a) { a.host_exchange.attach_order = {0, 0}; }, std::nullopt},
      {"page_table_wins_over_startup",
       [](A a) {
         // Page 3 is missing from both the attach order and the command page, but the page table
         // is checked first.
         a.host_exchange.attach_order = {3};
         a.host_exchange.command_page = 3;
       },
       "invalid host page table"},

      // 7: start-up protocol
      {"no_calls_ignore_command_page",
       [](A a) {
         // With no calls, the command page and offset are never checked. Otherwise the 4-byte
         // command word must fit its page: offset 4092 ends at 4096, and 4093 does not.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 42;
         a.host_exchange.command_offset = kU64Max;
       },
       std::nullopt},
      {"command_page_missing", [](A a) { a.host_exchange.command_page = 2; }, "invalid host startup protocol"},
      {"command_word_at_page_end_passes", [](A a) { a.host_exchange.command_offset = 4092; }, std::nullopt},
      {"command_word_crosses_page_end", [](A a) { a.host_exchange.command_offset = 4093; }, "invalid host startup protocol"},
      {"command_offset_sum_overflows_64_bits", [](A a) { a.host_exchange.command_offset = kU64Max - 2; },
       "invalid host startup protocol"},
      {"startup_wins_over_calls",
       [](A a) {
         a.host_exchange.command_page = 2;
         call(a).invocations = 0;
       },
       "invalid host startup protocol"},

      // 8.1: invocations
      {"no_invocations", [](A a) { call(a).invocations = 0; }, "host call batched has no invocations"},
      {"no_invocations_wins_over_batch_ends",
       [](A a) {
         // Invocations are checked before batch ends.
         call(a).invocations = 0;
         call(a).input_batch_ends = {0};
       },
       "host call batched has no invocations"},

      // batch ends
      {"input_batch_ends_whole", [](A a) { call(a).input_batch_ends = {2}; }, std::nullopt},
      {"input_batch_ends_two_batches", [](A a) { call(a).input_batch_ends = {1, 2}; }, std::nullopt},
      {"empty_batch_ends_ignore_slice_count",
       [](A a) {
         // With no batch ends, the number of slices is not checked, so no inputs and five outputs
         // pass.
         call(a).inputs.clear();
         call(a).outputs.resize(5, call(a).outputs[0]);
       },
       std::nullopt},
      {"input_batch_end_zero", [](A a) { call(a).input_batch_ends = {0}; }, "host call batched has invalid input batch boundary 0"},
      {"input_batch_end_repeated", [](A a) { call(a).input_batch_ends = {1, 1}; },
       "host call batched has invalid input batch boundary 1"},
      {"input_batch_ends_falling", [](A a) { call(a).input_batch_ends = {2, 1}; },
       "host call batched has invalid input batch boundary 1"},
      {"input_batch_end_beyond_slices", [](A a) { call(a).input_batch_ends = {3}; },
       "host call batched has invalid input batch boundary 3"},
      {"input_batch_end_u32_max", [](A a) { call(a).input_batch_ends = {kU32Max}; },
       "host call batched has invalid input batch boundary 4294967295"},
      {"input_batches_short", [](A a) { call(a).input_batch_ends = {1}; }, "host call batched input batches cover 1 of 2 slices"},
      {"output_batch_end_without_outputs",
       [](A a) {
         // With no outputs, any output boundary exceeds the slice count.
         call(a).outputs.clear();
         call(a).output_batch_ends = {1};
       },
       "host call batched has invalid output batch boundary 1"},
      {"output_batches_short",
       [](A a) {
         call(a).outputs.push_back(call(a).outputs[0]);
         call(a).output_batch_ends = {1};
       },
       "host call batched output batches cover 1 of 2 slices"},
      {"input_batch_ends_before_output_batch_ends",
       [](A a) {
         // Input ends {1} cover only 1 of 2 slices, and this is reported before the invalid output
         // boundary 0. The input list is checked in full first.
         call(a).input_batch_ends = {1};
         call(a).output_batch_ends = {0};
       },
       "host call batched input batches cover 1 of 2 slices"},
      {"batch_ends_before_slices",
       [](A a) {
         // Output boundary 2 passes the single output. The missing input page 9 is not reported,
         // because all batch ends are checked before any slice.
         call(a).output_batch_ends = {2};
         call(a).inputs[0].page = 9;
       },
       "host call batched has invalid output batch boundary 2"},

      // 8.4: host slices
      {"host_slice_missing_page", [](A a) { call(a).outputs[0].page = 7; }, "host call batched references missing page"},
      {"host_slice_ends_at_page_end", [](A a) { call(a).inputs[1] = {1, 4032, 0, 64}; }, std::nullopt},
      {"host_slice_beyond_page_end", [](A a) { call(a).inputs[1] = {1, 4033, 0, 64}; }, "host call batched exceeds page bounds"},
      {"host_slice_sum_overflows_64_bits", [](A a) { call(a).inputs[1] = {1, 2, 0, kU64Max}; },
       "host call batched exceeds page bounds"},
      {"input_slices_before_output_slices",
       [](A a) {
         // 64 + 5000 passes the 4096-byte page. The missing output page 7 comes later, because
         // inputs are checked before outputs.
         call(a).outputs[0].page = 7;
         call(a).inputs[1].size = 5000;
       },
       "host call batched exceeds page bounds"},
      {"earlier_call_wins",
       [](A a) {
         // The first call's missing page 3 is reported before the second call's zero invocations.
         // Each call is checked fully, in stored order.
         HostCall later = call(a);
         later.name = "later";
         later.invocations = 0;
         call(a).inputs[0].page = 3;
         a.host_exchange.calls.push_back(later);
       },
       "host call batched references missing page"},
      {"later_call_checked",
       [](A a) {
         HostCall later = call(a);
         later.name = "later";
         later.invocations = 0;
         a.host_exchange.calls.push_back(later);
       },
       "host call later has no invocations"},

      // Fields that validation never looks at.
      {"unread_fields_never_fail",
       [](A a) {
         // Clears or maxes every field validate never reads. This includes a second call with an
         // empty name and an extra blob that no segment uses.
         a.compiler_version.clear();
         a.blobs[0].digest.fill(0xff);
         a.tiles[0].entry_point = kU32Max;
         a.tiles[0].command_address = 1;
         segments(a)[0].flags = kU32Max;
         a.weights[0].dtype.clear();
         a.weights[0].slices[0].file_offset = kU64Max;
         a.host_exchange.startup_mark = kU32Max;
         call(a).name.clear();
         call(a).phases = kU32Max;
         call(a).inputs[0].file_offset = kU64Max;
         a.host_exchange.calls.push_back(call(a));
         a.entry_points.push_back({"", kU32Max, kU32Max});
         a.device_config_writes[0].value = kU32Max;
         a.blobs.push_back(Blob{});  // used by no segment
       },
       std::nullopt},
  };
  return table;
}

class ValidateRule : public testing::TestWithParam<Case> {};

// base is valid, so any failure in the table comes from that case's change.
TEST(Validate, BaseApplicationIsValid) { EXPECT_TRUE(succeeded(base().validate())); }

TEST_P(ValidateRule, ReportsFirstBrokenRule) {
  Application app = base();
  GetParam().mutate(app);
  const auto result = app.validate();
  // No expected message means the result must succeed; the error is printed otherwise.
  if (!GetParam().expected) {
    EXPECT_TRUE(result.has_value()) << result.error();
    return;
  }
  ASSERT_FALSE(result.has_value()) << "expected: " << *GetParam().expected;
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
  // An Invalid error must carry a message, and this is checked before it is dereferenced.
  ASSERT_NE(result.error().invalid_message(), nullptr);
  EXPECT_EQ(*result.error().invalid_message(), *GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, ValidateRule, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace qel_package
