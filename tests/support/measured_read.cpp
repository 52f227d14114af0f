/*
 * Runs one read of a message in one of the three formats under an allocation meter and keeps the
 * error, if any, with the meter's peak and total bytes. Both public overloads pass a lambda to
 * measured, which creates the meter before the read starts and samples it only after the read's
 * result has been dropped.
 */
#include "measured_read.hpp"

#include "allocation_meter.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"

namespace qel_package::testing {
namespace {

// read returns a Result; it runs, and its result is dropped, while the meter is alive.
template <class Read>
MeasuredRead measured(Read&& read) {
  MeasuredRead measured;
  const AllocationMeter meter;
  // The result lives only inside this if statement, so its error is copied out first and the
  // result is destroyed before the meter is sampled; the peak still counts what the result held.
  if (auto result = read(); !result) measured.error = result.error();
  measured.peak = meter.peak_bytes();
  measured.total = meter.total_bytes();
  return measured;
}

}  // namespace

MeasuredRead read_measured(Format format, const Bytes& input) {
  switch (format) {
    case Format::Application: return measured([&] { return Application::read(input); });
    case Format::Profile: return measured([&] { return ProfileReport::read(input); });
    case Format::MemoryProfile: return measured([&] { return memory_profile::MemoryProfile::read(input); });
  }
  // Reached only for a format outside the three enumerators: no error and zero bytes.
  return {};
}

MeasuredRead read_measured(const Bytes& package, std::uint64_t max_decoded_blob_bytes) {
  return measured([&] { return Application::read(package, max_decoded_blob_bytes); });
}

}  // namespace qel_package::testing
