#pragma once
// How the library emits its events: target "qel_package". Callers test log::enabled(level)
// first so that no field value is computed for an event that would be dropped.

#include <initializer_list>
#include <string_view>

#include "qel_package/log.hpp"

namespace qel_package::log {

inline constexpr std::string_view TARGET = "qel_package";

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) noexcept;

}  // namespace qel_package::log
