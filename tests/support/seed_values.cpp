/*
 * Builds fixed sample values for the three formats, an Application, a ProfileReport and a
 * MemoryProfile, with values spread across their fields. Each overload that takes a field selector
 * starts from the same sample and replaces one text, so a test can find that text in the written
 * bytes. Blob contents come from two local generators, one built to compress well and one built
 * not to.
 */
#include "seed_values.hpp"

#include <cstdint>

namespace qel_package::testing {
namespace {

// Compresses well, so that it is stored as a zstd frame.
Bytes repetitive_bytes(std::size_t size) {
  Bytes bytes(size);
  // Bytes cycle through 0 to 15, so 4096 bytes are 256 copies of one 16-byte run.
  for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<std::uint8_t>(index % 16);
  return bytes;
}

// Does not compress, so that it is stored raw.
Bytes noisy_bytes(std::size_t size) {
  Bytes bytes(size);
  // A fixed seed makes the noise, and with it the written package, the same on every run.
  std::uint32_t state = 0x9e3779b9;
  for (auto& byte : bytes) {
    // Xorshift steps 13, 17 and 5 on a nonzero state never reach zero; each byte takes the state's
    // low 8 bits.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

}  // namespace

Application sample_application() {
  Application application;
  application.compiler_version = "1.4.2";
  // The values add_blob returns are what the segments below refer to.
  const std::uint64_t code = application.add_blob(repetitive_bytes(4096));
  const std::uint64_t table = application.add_blob(noisy_bytes(64));
  // Both tiles refer to table, so one blob serves segments on two tiles.
  application.tiles = {
      TileImage{0, 0x4c000, 0x4c010, 0x4c020,
                {Segment{0x4c000, 0x2000, code, 0, 4096, 5}, Segment{0x60000, 64, table, 0, 64, 0}}},
      TileImage{3, 0x4c000, 0, 0, {Segment{0x4c000, 0x100, table, 16, 32, 1}}},
  };
  application.inputs = {Binding{"input", "f32", {2, 3}, {RegionSlice{0, 0x70000, 0, 24}}}};
  application.outputs = {Binding{"output", "i8", {4}, {RegionSlice{3, 0x4c100, 24, 4}}}};
  // Empty shape and slices cover the empty lists.
  application.weights = {Binding{"weight", "f16", {}, {}}};
  application.host_exchange = HostExchange{
      7, 1, 16, {HostPage{1, 4096}, HostPage{2, 8192}}, {2, 1, 1},
      {HostCall{"fetch", 3, 2, {HostSlice{1, 0, 0, 64}, HostSlice{2, 128, 64, 256}}, {HostSlice{2, 0, 0, 8}}, 2, {1, 2}, {1}}}};
  application.entry_points = {EntryPoint{"main", 3, 1}};
  application.device_config_writes = {DeviceConfigWrite{0, 1}, DeviceConfigWrite{8, 0xdead}};
  return application;
}

Application sample_application(ApplicationText field, const std::string& text) {
  Application application = sample_application();
  switch (field) {
    case ApplicationText::CompilerVersion: application.compiler_version = text; break;
    case ApplicationText::InputName: application.inputs[0].name = text; break;
    case ApplicationText::InputDtype: application.inputs[0].dtype = text; break;
    case ApplicationText::OutputName: application.outputs[0].name = text; break;
    case ApplicationText::OutputDtype: application.outputs[0].dtype = text; break;
    case ApplicationText::WeightName: application.weights[0].name = text; break;
    case ApplicationText::WeightDtype: application.weights[0].dtype = text; break;
    case ApplicationText::HostCallName: application.host_exchange.calls[0].name = text; break;
    case ApplicationText::EntryPointName: application.entry_points[0].name = text; break;
  }
  return application;
}

ProfileReport sample_profile() {
  const auto step = [](std::uint32_t index, ProfileStepKind kind, std::vector<ProfileMetadata> metadata) {
    // Operation names op0, op1 and so on keep each step's text distinct.
    return ProfileStep{index, index / 2, 1, "op" + std::to_string(index), kind, "kernel", std::move(metadata)};
  };
  ProfileReport report;
  report.clock_hz = 1'850'000'000;
  report.tiles = {
      TileProfile{0,
                  {CycleSample{step(0, ProfileStepKind::Exchange, {{"bytes", "4096"}}), 10, 90},
                   CycleSample{step(1, ProfileStepKind::Compute, {}), 90, 4000}}},
      TileProfile{5,
                  {CycleSample{step(2, ProfileStepKind::Synchronization, {{"peers", "all"}, {"", ""}}), 4000, 4100},
                   CycleSample{step(3, ProfileStepKind::Idle, {}), 0xFFFFFFF0, 12}}},
  };
  return report;
}

ProfileReport sample_profile(ProfileText field, const std::string& text) {
  ProfileReport report = sample_profile();
  // Every ProfileText targets the first sample of tile 0, whose step has one metadata entry, so
  // index 0 exists.
  ProfileStep& step = report.tiles[0].samples[0].step;
  switch (field) {
    case ProfileText::Operation: step.operation = text; break;
    case ProfileText::Kernel: step.kernel = text; break;
    case ProfileText::MetadataName: step.metadata[0].name = text; break;
    case ProfileText::MetadataValue: step.metadata[0].value = text; break;
  }
  return report;
}

memory_profile::MemoryProfile sample_memory_profile() {
  using memory_profile::MemoryRegion;
  memory_profile::MemoryProfile profile;
  profile.memory_base = 0x4c000;
  profile.memory_size = 0x9c000;
  profile.tiles = {
      {0, 12, {MemoryRegion{0x4c000, 256, "code", "main", std::nullopt, 0, 9},
               MemoryRegion{0x50000, 1024, "tensor", "activations", 42, 2, 5}}},
      {1, 65535, {MemoryRegion{0xe7f00, 256, "stack", "", 0, 7, 3}}},
  };
  return profile;
}

memory_profile::MemoryProfile sample_memory_profile(MemoryProfileText field, const std::string& text) {
  memory_profile::MemoryProfile profile = sample_memory_profile();
  switch (field) {
    // Both fields edit the first region of tile 0.
    case MemoryProfileText::Category: profile.tiles[0].regions[0].category = text; break;
    case MemoryProfileText::Name: profile.tiles[0].regions[0].name = text; break;
  }
  return profile;
}

}  // namespace qel_package::testing
