#pragma once
// The fuzz harnesses as plain functions, so that one binary can hold all of them (the corpus
// replay test) while each fuzz target wraps exactly one in LLVMFuzzerTestOneInput.
//
// Each returns 0 and aborts when the library breaks a promise (a round trip that does not come
// back equal); crashes, leaks and sanitizer reports need no help to be noticed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "qel_package/application.hpp"
#include "qel_package/error.hpp"

namespace qel_package::fuzz {

int application_read(const std::uint8_t* data, std::size_t size);
int application_round_trip(const std::uint8_t* data, std::size_t size);
int profile_read(const std::uint8_t* data, std::size_t size);
int memory_profile_read(const std::uint8_t* data, std::size_t size);

// Installs a sink that drops every event and raises the level to Trace, so that the fields of
// every log event are computed too. Idempotent.
void enable_logging();

// The debug form of an error, as operator<< prints it.
[[nodiscard]] std::string debug_form(const PackageError& error);

// Prints what broke to stderr and aborts.
[[noreturn]] void fail(const char* harness, const std::string& what);
// The same, followed by the debug form of the error that broke it.
[[noreturn]] void fail(const char* harness, const std::string& what, const PackageError& error);

// Whatever a reader accepted must write, and read back equal through read (a function of the
// written bytes): Value has write. A value read holds only valid UTF-8 texts, so the writer's
// text check never refuses it.
template <class Value, class Read>
void require_round_trip(const char* harness, const Value& value, Read&& read) {
  Bytes written;
  if (const auto result = value.write(written); !result) fail(harness, "an accepted value does not write", result.error());
  const auto again = read(std::span<const std::uint8_t>(written));
  if (!again) fail(harness, "a written value does not read", again.error());
  if (!(*again == value)) fail(harness, "a value does not read back equal");
}

// The same, read back by Value's static read.
template <class Value>
void require_round_trip(const char* harness, const Value& value) {
  require_round_trip(harness, value, [](std::span<const std::uint8_t> bytes) { return Value::read(bytes); });
}

}  // namespace qel_package::fuzz

// Defined in each harness file when it is built as a fuzz target of its own.
#ifdef QEL_FUZZ_TARGET
#define QEL_FUZZ_ENTRY(function)                                                       \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return function(data, size);                                                       \
  }
#else
#define QEL_FUZZ_ENTRY(function)
#endif
