#pragma once
// One read of a message in one of the three formats, measured with the allocation meter.

#include <cstdint>
#include <optional>

#include "hostile_messages.hpp"
#include "qel_package/application.hpp"

namespace qel_package::testing {

struct MeasuredRead {
  std::optional<PackageError> error;  // none when the read succeeded
  std::uint64_t peak = 0;             // the most the read held at once
  std::uint64_t total = 0;            // all it allocated
};

[[nodiscard]] MeasuredRead read_measured(Format format, const Bytes& input);
// A package read with the given decoded-blob limit.
[[nodiscard]] MeasuredRead read_measured(const Bytes& package, std::uint64_t max_decoded_blob_bytes);

}  // namespace qel_package::testing
