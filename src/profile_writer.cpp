// ProfileReport::write: the report as one profile message, filled depth first.

#include <capnp/message.h>

#include "conversions.hpp"
#include "framing.hpp"
#include "message_fields.hpp"
#include "profile.capnp.h"
#include "qel_package/profile.hpp"
#include "step_kind.hpp"
#include "try.hpp"

namespace qel_package {
namespace {

using conversions::check_utf8;
using message_fields::as_text;
using message_fields::write_records;

// Each text, and each step's kind, is checked just before it is stored, so that the first value
// the reader would refuse (a text that is not UTF-8, a kind the schema does not define) is the
// one refused here, with the reader's error (see message_fields.hpp).
Result<void> write_metadata(const ProfileMetadata& entry, profile_capnp::MetadataEntry::Builder out) {
  QEL_TRY(check_utf8(entry.name));
  out.setName(as_text(entry.name));
  QEL_TRY(check_utf8(entry.value));
  out.setValue(as_text(entry.value));
  return {};
}

Result<void> write_sample(const CycleSample& sample, profile_capnp::CycleSample::Builder out) {
  out.setStartCycle(sample.start_cycle);
  out.setEndCycle(sample.end_cycle);
  auto step = out.initStep();
  step.setLocalIndex(sample.step.local_index);
  step.setPhase(sample.step.phase);
  step.setEpoch(sample.step.epoch);
  QEL_TRY(check_utf8(sample.step.operation));
  step.setOperation(as_text(sample.step.operation));
  const auto kind = static_cast<std::uint16_t>(sample.step.kind);
  QEL_TRY(step_kind::check(kind));
  step.setKind(static_cast<profile_capnp::StepKind>(kind));
  QEL_TRY(check_utf8(sample.step.kernel));
  step.setKernel(as_text(sample.step.kernel));
  return write_records(sample.step.metadata, [&](std::uint32_t count) { return step.initMetadata(count); },
                       write_metadata);
}

Result<void> write_tile(const TileProfile& tile, profile_capnp::TileProfile::Builder out) {
  out.setPhysicalTile(tile.physical_tile);
  return write_records(tile.samples, [&](std::uint32_t count) { return out.initSamples(count); }, write_sample);
}

}  // namespace

Result<void> ProfileReport::write(Bytes& output) const {
  return framing::write_message<profile_capnp::Profile>(output, [&](profile_capnp::Profile::Builder root) {
    root.setSchemaVersion(PROFILE_SCHEMA_VERSION);
    root.setClockHz(clock_hz);
    return write_records(tiles, [&](std::uint32_t count) { return root.initTiles(count); }, write_tile);
  });
}

}  // namespace qel_package
