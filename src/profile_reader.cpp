// ProfileReport::read: one profile message into a new report. The reading order below is
// the order in which failures are reported: framing, root, version, then tile by tile,
// sample by sample, and within a sample its step, operation, kind, kernel and metadata.

#include <string>

#include "framing.hpp"
#include "message_fields.hpp"
#include "profile.capnp.h"
#include "qel_package/profile.hpp"
#include "step_kind.hpp"
#include "try.hpp"

namespace qel_package {
namespace {

// Turns a profile message's nested readers into model records, depth first. Each text and record
// list read at every level draws on the one budget held by reference, so a reader must not outlive
// the budget it was built with.
class ProfileReader {
 public:
  explicit ProfileReader(framing::ReadBudget& budget) : budget_(budget) {}

  Result<ProfileReport> report(profile_capnp::Profile::Reader root) {
    const std::uint32_t version = root.getSchemaVersion();
    // Accepts 1 to PROFILE_SCHEMA_VERSION inclusive. Version 0 and anything newer are refused
    // before any tile is read; for example, PROFILE_SCHEMA_VERSION + 1 fails here with that number
    // in the message.
    if (version < 1 || version > PROFILE_SCHEMA_VERSION) {
      return std::unexpected(PackageError::invalid("unsupported profile schema version " + std::to_string(version)));
    }
    ProfileReport report;
    // The first tile that fails ends the read with that tile's error, and the partly filled report
    // is dropped.
    QEL_ASSIGN_OR_RETURN(report.tiles, message_fields::read_records<TileProfile>(
                                           root.getTiles(), budget_, [&](auto tile) { return this->tile(tile); }));
    report.clock_hz = root.getClockHz();
    return report;
  }

 private:
  Result<TileProfile> tile(profile_capnp::TileProfile::Reader in) {
    TileProfile tile;
    QEL_ASSIGN_OR_RETURN(tile.samples, message_fields::read_records<CycleSample>(
                                           in.getSamples(), budget_, [&](auto sample) { return this->sample(sample); }));
    tile.physical_tile = in.getPhysicalTile();
    return tile;
  }

  Result<CycleSample> sample(profile_capnp::CycleSample::Reader in) {
    CycleSample sample;
    QEL_ASSIGN_OR_RETURN(sample.step, step(in.getStep()));
    sample.start_cycle = in.getStartCycle();
    sample.end_cycle = in.getEndCycle();
    return sample;
  }

  Result<ProfileStep> step(profile_capnp::ProfileStep::Reader in) {
    ProfileStep step;
    step.local_index = in.getLocalIndex();
    step.phase = in.getPhase();
    step.epoch = in.getEpoch();
    QEL_ASSIGN_OR_RETURN(step.operation, framing::read_text(in.getOperation(), budget_));
    // The raw 16-bit value is checked before the cast, so a kind the schema does not define
    // becomes step_kind::check's error rather than an out-of-range ProfileStepKind.
    const auto kind = static_cast<std::uint16_t>(in.getKind());
    QEL_TRY(step_kind::check(kind));
    step.kind = static_cast<ProfileStepKind>(kind);
    QEL_ASSIGN_OR_RETURN(step.kernel, framing::read_text(in.getKernel(), budget_));
    QEL_ASSIGN_OR_RETURN(step.metadata, message_fields::read_records<ProfileMetadata>(
                                            in.getMetadata(), budget_, [&](auto entry) { return metadata(entry); }));
    return step;
  }

  // The name is read before the value, so a bad name is reported even when the value is also bad.
  Result<ProfileMetadata> metadata(profile_capnp::MetadataEntry::Reader in) {
    ProfileMetadata entry;
    QEL_ASSIGN_OR_RETURN(entry.name, framing::read_text(in.getName(), budget_));
    QEL_ASSIGN_OR_RETURN(entry.value, framing::read_text(in.getValue(), budget_));
    return entry;
  }

  // Shared by every nested read of one message; the reader does not own it.
  framing::ReadBudget& budget_;
};

}  // namespace

Result<ProfileReport> ProfileReport::read(std::span<const std::uint8_t> input) {
  // A fresh reader is built for each message, bound to the budget that read_message passes in.
  return framing::read_message<profile_capnp::Profile>(
      input, [](profile_capnp::Profile::Reader root, framing::ReadBudget& budget) { return ProfileReader(budget).report(root); });
}

}  // namespace qel_package
