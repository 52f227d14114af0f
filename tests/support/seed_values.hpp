#pragma once
// Valid values that reach every field of their format: the seeds of the fuzz corpus and the
// starting points of the hostile-input tests. Each text field can be given a caller's text,
// so that a test can find it in the written message and damage it there.

#include <stdexcept>
#include <string>

#include "debug_string.hpp"
#include "qel_package/application.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"

namespace qel_package::testing {

// Which text of the sample gets the caller's text; the others keep their own.
enum class ApplicationText { CompilerVersion, InputName, InputDtype, OutputName, OutputDtype, WeightName, WeightDtype, HostCallName, EntryPointName };
enum class ProfileText { Operation, Kernel, MetadataName, MetadataValue };
enum class MemoryProfileText { Category, Name };

// The message value writes, or std::runtime_error carrying the writer's error: a seed that
// does not write is a bug.
template <class Value>
[[nodiscard]] Bytes written(const Value& value) {
  Bytes bytes;
  if (const auto result = value.write(bytes); !result) {
    throw std::runtime_error("a seed value does not write: " + test_support::debug_string(result.error()));
  }
  return bytes;
}

// Two tiles, a compressed and a raw blob, all three binding lists, a host exchange with a
// batched call, an entry point and configuration writes.
[[nodiscard]] Application sample_application();
[[nodiscard]] Application sample_application(ApplicationText field, const std::string& text);

// Two tiles, samples of every step kind, metadata.
[[nodiscard]] ProfileReport sample_profile();
[[nodiscard]] ProfileReport sample_profile(ProfileText field, const std::string& text);

// Two tiles, regions with and without a tensor.
[[nodiscard]] memory_profile::MemoryProfile sample_memory_profile();
[[nodiscard]] memory_profile::MemoryProfile sample_memory_profile(MemoryProfileText field, const std::string& text);

}  // namespace qel_package::testing
