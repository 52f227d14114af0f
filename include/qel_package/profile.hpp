#pragma once
// The execution-cycle profile: per tile, the cycle-counter readings at which program steps
// started and ended. The library attaches no meaning to the values; it carries them unchanged.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "qel_package/application.hpp"
#include "qel_package/constants.hpp"
#include "qel_package/error.hpp"
#include "qel_package/export.hpp"

namespace qel_package {

enum class ProfileStepKind : std::uint16_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

struct ProfileMetadata {
  std::string name{};
  std::string value{};
  bool operator==(const ProfileMetadata&) const = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation{};
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel{};
  std::vector<ProfileMetadata> metadata{};
  bool operator==(const ProfileStep&) const = default;
};

// end_cycle may lie below start_cycle: the 32-bit counter may pass its maximum in between.
struct CycleSample {
  ProfileStep step{};
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples{};
  bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles{};

  // Appends the report as one profile message; on failure output is unchanged. Refuses what its
  // reader would refuse, with the reader's error and at the place the reader would meet it
  // (sample by sample: operation, kind, kernel, metadata): a text that is not UTF-8 fails with
  // Utf8, a kind the schema does not define (static_cast<ProfileStepKind>(4)) with SchemaEnum.
  [[nodiscard]] QEL_PACKAGE_EXPORT Result<void> write(Bytes& output) const;
  // Reads one profile message (schema versions 1 to PROFILE_SCHEMA_VERSION) from the front of input.
  [[nodiscard]] QEL_PACKAGE_EXPORT static Result<ProfileReport> read(std::span<const std::uint8_t> input);

  bool operator==(const ProfileReport&) const = default;
};

// Debug forms: the type name and its fields in declaration order; a kind as its name.
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, ProfileStepKind value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const ProfileMetadata& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const ProfileStep& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const CycleSample& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const TileProfile& value);
QEL_PACKAGE_EXPORT std::ostream& operator<<(std::ostream& out, const ProfileReport& value);

}  // namespace qel_package
