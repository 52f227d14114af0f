// Every public record built the way a consumer writes it: a designated initialiser that names
// only the fields it needs. Compiled with -Wall -Wextra -Werror, this stops at any member
// without a default initialiser (-Wmissing-field-initializers). The records then make an
// application and both reports, which must read back equal, and the fields left out must
// hold their defaults.

#include <cstdint>
#include <iostream>
#include <string_view>
#include <variant>

#include <qel_package/qel_package.hpp>

namespace {

using namespace qel_package;

// Counts failed checks instead of stopping at the first, so one run reports every failure; main
// exits 1 when it is nonzero.
int failures = 0;

void check(bool holds, std::string_view what) {
  if (!holds) {
    std::cerr << "failed: " << what << '\n';
    ++failures;
  }
}

// Writes value, reads it back through Type::read and needs equality; a failed write is reported
// with its error and counted, and the read is skipped.
template <class Type>
void check_round_trip(const Type& value, std::string_view what) {
  Bytes bytes;
  if (auto written = value.write(bytes); !written) {
    std::cerr << what << " write: " << written.error() << '\n';
    ++failures;
    return;
  }
  const auto read = Type::read(bytes);
  check(read && *read == value, what);
}

// main validates this application before the round trip, so the fields named here, few as they
// are, must still make a valid application.
Application application() {
  Application app;
  // add_blob returns the index that the segment below names as its blob.
  const std::uint64_t code = app.add_blob({0x13, 0x00, 0x00, 0x00});
  app.tiles = {
      TileImage{.physical_tile = 0,
                .entry_point = TILE_MEMORY_BASE,
                .segments = {Segment{.address = TILE_MEMORY_BASE, .memory_size = 64, .blob = code, .file_size = 4}}},
      TileImage{.physical_tile = 1, .diagnostic_address = TILE_MEMORY_BASE},
  };
  app.inputs = {Binding{.name = "images", .slices = {RegionSlice{.tile_address = TILE_MEMORY_BASE, .size = 64}}}};
  app.outputs = {Binding{.name = "labels", .dtype = "u32"}};
  app.weights = {Binding{.name = "conv0", .shape = {4, 4}}};
  // Each page and slice names one or two fields, so that the defaults of the others reach the
  // written bytes.
  app.host_exchange = HostExchange{
      .pages = {HostPage{.size = 4096}, HostPage{.index = 1}},
      .calls = {HostCall{.name = "fetch", .inputs = {HostSlice{.page_offset = 64, .size = 64}}},
                HostCall{.name = "store", .outputs = {HostSlice{.file_offset = 8, .size = 8}}, .invocations = 2}},
  };
  app.entry_points = {EntryPoint{.name = "main", .command = 1}};
  app.device_config_writes = {DeviceConfigWrite{.offset = 0x10}};
  return app;
}

// The second sample names only its start cycle, so its step is a default ProfileStep.
ProfileReport profile() {
  const ProfileStep compute{.local_index = 1, .operation = "conv0", .kind = ProfileStepKind::Compute,
                            .metadata = {ProfileMetadata{.name = "tile_rows"}}};
  return ProfileReport{.tiles = {TileProfile{.samples = {CycleSample{.step = compute, .end_cycle = 900},
                                                         CycleSample{.start_cycle = 900}}}}};
}

// The second region names neither address nor size, so it is written with both at their defaults.
memory_profile::MemoryProfile memory_profile_of() {
  using namespace memory_profile;
  return MemoryProfile{
      .memory_size = TILE_MEMORY_SIZE,
      .tiles = {TileMemory{.physical_tile = 3,
                           .regions = {MemoryRegion{.address = TILE_MEMORY_BASE, .size = 64, .name = "main"},
                                       MemoryRegion{.category = "data", .tensor = 7, .live_until = 2}}}},
  };
}

// Each record once with only its first field named and once with only its last, both at
// their defaults: between the two every member is left out, and both equal the default record.
template <class Record>
void check_left_out(const Record& first_named, const Record& last_named, std::string_view record) {
  // first_named leaves out every member but the first and last_named every member but the last, so
  // each member is left out at least once and any member without a default initialiser stops the
  // build.
  check(first_named == Record{} && last_named == Record{}, record);
}

void check_left_out_fields() {
  // Each pair names its record's first and last member, so adding a member keeps its default
  // covered by one of the two.
  check_left_out(Blob{.digest = {}}, Blob{.bytes = {}}, "Blob");
  check_left_out(Segment{.address = 0}, Segment{.flags = 0}, "Segment");
  check_left_out(TileImage{.physical_tile = 0}, TileImage{.segments = {}}, "TileImage");
  check_left_out(RegionSlice{.tile = 0}, RegionSlice{.size = 0}, "RegionSlice");
  check_left_out(Binding{.name = {}}, Binding{.slices = {}}, "Binding");
  check_left_out(HostPage{.index = 0}, HostPage{.size = 0}, "HostPage");
  check_left_out(HostSlice{.page = 0}, HostSlice{.size = 0}, "HostSlice");
  check_left_out(HostCall{.name = {}}, HostCall{.output_batch_ends = {}}, "HostCall");
  check_left_out(HostExchange{.startup_mark = 0}, HostExchange{.calls = {}}, "HostExchange");
  check_left_out(EntryPoint{.name = {}}, EntryPoint{.external_syncs = 0}, "EntryPoint");
  check_left_out(DeviceConfigWrite{.offset = 0}, DeviceConfigWrite{.value = 0}, "DeviceConfigWrite");
  check_left_out(MemoryElement{.number = 0}, MemoryElement{.end = 0}, "MemoryElement");
  check_left_out(ProfileMetadata{.name = {}}, ProfileMetadata{.value = {}}, "ProfileMetadata");
  check_left_out(ProfileStep{.local_index = 0}, ProfileStep{.metadata = {}}, "ProfileStep");
  check_left_out(CycleSample{.step = {}}, CycleSample{.end_cycle = 0}, "CycleSample");
  check_left_out(TileProfile{.physical_tile = 0}, TileProfile{.samples = {}}, "TileProfile");
  check_left_out(ProfileReport{.clock_hz = 0}, ProfileReport{.tiles = {}}, "ProfileReport");
  check_left_out(memory_profile::MemoryRegion{.address = 0}, memory_profile::MemoryRegion{.live_until = 0}, "MemoryRegion");
  check_left_out(memory_profile::TileMemory{.logical_tile = 0}, memory_profile::TileMemory{.regions = {}}, "TileMemory");
  check_left_out(memory_profile::MemoryProfile{.memory_base = 0}, memory_profile::MemoryProfile{.tiles = {}},
                 "MemoryProfile");

  // The error payloads and log records have no operator==: their fields one by one.
  check(PackageError::CapnpError{.type = "FAILED"}.description.empty() &&
            PackageError::CapnpError{.description = "d"}.type.empty(),
        "CapnpError");
  // IoError names kind or message alone; the other must be empty.
  check(PackageError::IoError{.kind = "Other"}.message.empty() && PackageError::IoError{.message = "m"}.kind.empty(),
        "IoError");
  // error_len is tested with !, so left out it must test false, while valid_up_to must be 0.
  check(!PackageError::Utf8Error{.valid_up_to = 3}.error_len && PackageError::Utf8Error{.error_len = 1}.valid_up_to == 0,
        "Utf8Error");
  check(PackageError::NotInSchema{}.value == 0, "NotInSchema");
  // std::get throws if the default variant holds another alternative, which ends the program
  // instead of counting a failure.
  check(std::get<std::uint64_t>(log::Field{.name = "digest"}.value) == 0 && log::Field{.value = 1u}.name.empty(), "Field");
  // An Event with no level named defaults to Error, as last_named shows.
  const log::Event first_named{.level = log::Level::Info};
  const log::Event last_named{.fields = {}};
  check(first_named.target.empty() && first_named.message.empty() && first_named.fields.empty() &&
            last_named.level == log::Level::Error && last_named.message.empty(),
        "Event");
}

// Defaults a program relies on.
void check_defaults() {
  // A host call with no invocations named runs once, not zero times.
  check(HostCall{.name = "fetch"}.invocations == 1, "a host call left without invocations runs once");
  check(!memory_profile::MemoryRegion{.live_from = 1}.tensor, "a region left without a tensor holds none");
  // Left without a kind, a step is an Exchange.
  check(ProfileStep{.phase = 2}.kind == ProfileStepKind::Exchange, "a step left without a kind is an exchange");
}

}  // namespace

int main() {
  // These checks need no valid application, so they run first and are counted even when validation
  // fails below.
  check_left_out_fields();
  check_defaults();
  const Application app = application();
  // An invalid application returns 1 at once, without the round trips, which would only repeat its
  // error.
  if (auto valid = app.validate(); !valid) {
    std::cerr << "application: " << valid.error() << '\n';
    return 1;
  }
  check_round_trip(app, "the application reads back equal");
  check_round_trip(profile(), "the profile reads back equal");
  check_round_trip(memory_profile_of(), "the memory profile reads back equal");
  // The success line is printed only when every check held.
  if (failures == 0) std::cout << "every record initialised with some of its fields named\n";
  return failures == 0 ? 0 : 1;
}
