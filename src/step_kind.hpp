#pragma once
// A profile step's kind, checked alike where the reader reads it and where the writer stores it,
// so that the writer refuses exactly the kinds its reader would refuse, with the same error.

#include <cstdint>

#include "conversions.hpp"
#include "profile.capnp.h"
#include "qel_package/error.hpp"
#include "qel_package/profile.hpp"

namespace qel_package::step_kind {

// The schema's kinds are 0 to COUNT - 1, and the model's enum holds the same values.
inline constexpr std::uint16_t COUNT = 4;
static_assert(static_cast<std::uint16_t>(profile_capnp::StepKind::IDLE) == COUNT - 1);
static_assert(static_cast<std::uint16_t>(ProfileStepKind::Idle) == COUNT - 1);

// Success when the schema defines raw, else SchemaEnum carrying raw.
[[nodiscard]] inline Result<void> check(std::uint16_t raw) { return conversions::check_enumerant(raw, COUNT); }

}  // namespace qel_package::step_kind
