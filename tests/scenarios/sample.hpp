#pragma once
// The small application from which the package scenarios start.

#include "qel_package/application.hpp"

namespace tests {

// Application::default with the blob 01 02 03 04 (added twice, stored once) and tile 0
// holding one segment of 8 bytes at TILE_MEMORY_BASE whose first 4 bytes are the blob.
// Records a fatal failure when the second add_blob returns another index than the first:
// call it inside ASSERT_NO_FATAL_FAILURE so that the scenario ends there.
[[nodiscard]] qel_package::Application sample();

}  // namespace tests
