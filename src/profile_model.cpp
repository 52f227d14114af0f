// Debug forms of the execution-cycle profile records.

#include "debug_form.hpp"
#include "qel_package/profile.hpp"

namespace qel_package {

// Each named enumerant prints as its name. Any other value falls through the switch and prints in
// decimal inside the type's name; a value of 7 cast in by a caller prints as ProfileStepKind(7).
std::ostream& operator<<(std::ostream& out, ProfileStepKind value) {
  switch (value) {
    case ProfileStepKind::Exchange: return out << "Exchange";
    case ProfileStepKind::Compute: return out << "Compute";
    case ProfileStepKind::Synchronization: return out << "Synchronization";
    case ProfileStepKind::Idle: return out << "Idle";
  }
  // Only a caller's cast can make another value; show it rather than hide it.
  out << "ProfileStepKind(";
  // Widened to a 16-bit number, so the value is written as decimal digits and not as a character.
  debug_form::write_decimal(out, static_cast<std::uint16_t>(value));
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const ProfileMetadata& value) {
  // Prints the name first, then the value, in the same struct form used by the other profile
  // records.
  return debug_form::StructWriter(out, "ProfileMetadata").field("name", value.name).field("value", value.value).finish();
}

std::ostream& operator<<(std::ostream& out, const ProfileStep& value) {
  // Fields print in the order listed here. The kind field uses the enum's own form above, and the
  // metadata list prints each entry as a ProfileMetadata.
  return debug_form::StructWriter(out, "ProfileStep")
      .field("local_index", value.local_index)
      .field("phase", value.phase)
      .field("epoch", value.epoch)
      .field("operation", value.operation)
      .field("kind", value.kind)
      .field("kernel", value.kernel)
      .field("metadata", value.metadata)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const CycleSample& value) {
  return debug_form::StructWriter(out, "CycleSample")
      .field("step", value.step)
      .field("start_cycle", value.start_cycle)
      .field("end_cycle", value.end_cycle)
      .finish();
}

// The tile's samples print in their stored order, each one in the CycleSample form above.
std::ostream& operator<<(std::ostream& out, const TileProfile& value) {
  return debug_form::StructWriter(out, "TileProfile")
      .field("physical_tile", value.physical_tile)
      .field("samples", value.samples)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const ProfileReport& value) {
  return debug_form::StructWriter(out, "ProfileReport")
      .field("clock_hz", value.clock_hz)
      .field("tiles", value.tiles)
      .finish();
}

}  // namespace qel_package
