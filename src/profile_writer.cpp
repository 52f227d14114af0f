// ProfileReport::write: the report as one profile message, filled depth first.

#include <capnp/message.h>

#include "framing.hpp"
#include "message_fields.hpp"
#include "profile.capnp.h"
#include "qel_package/profile.hpp"
#include "try.hpp"

namespace qel_package {
namespace {

using message_fields::as_text;
using message_fields::write_records;

void write_metadata(const ProfileMetadata& entry, profile_capnp::MetadataEntry::Builder out) {
  out.setName(as_text(entry.name));
  out.setValue(as_text(entry.value));
}

void write_sample(const CycleSample& sample, profile_capnp::CycleSample::Builder out) {
  out.setStartCycle(sample.start_cycle);
  out.setEndCycle(sample.end_cycle);
  auto step = out.initStep();
  step.setLocalIndex(sample.step.local_index);
  step.setPhase(sample.step.phase);
  step.setEpoch(sample.step.epoch);
  step.setOperation(as_text(sample.step.operation));
  step.setKind(static_cast<profile_capnp::StepKind>(sample.step.kind));
  step.setKernel(as_text(sample.step.kernel));
  write_records(sample.step.metadata, [&](std::uint32_t count) { return step.initMetadata(count); }, write_metadata);
}

void write_tile(const TileProfile& tile, profile_capnp::TileProfile::Builder out) {
  out.setPhysicalTile(tile.physical_tile);
  write_records(tile.samples, [&](std::uint32_t count) { return out.initSamples(count); }, write_sample);
}

}  // namespace

Result<void> ProfileReport::write(Bytes& output) const {
  return framing::write_message<profile_capnp::Profile>(output, [&](profile_capnp::Profile::Builder root) {
    root.setSchemaVersion(PROFILE_SCHEMA_VERSION);
    root.setClockHz(clock_hz);
    write_records(tiles, [&](std::uint32_t count) { return root.initTiles(count); }, write_tile);
  });
}

}  // namespace qel_package
