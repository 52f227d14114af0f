#pragma once
// What validation needs besides the application it checks.

#include <cstdint>

#include "qel_package/application.hpp"

namespace qel_package::validation {

// An upper bound of the heap that Application::validate holds at once for app: its sorted
// keys, the sorts' scratch, its lookup tables and answers, and the text of the error it may
// return. A read charges it to its budget before validating, so that validation's working
// memory stays within what the message's size allows.
[[nodiscard]] std::uint64_t working_bytes(const Application& app) noexcept;

}  // namespace qel_package::validation
