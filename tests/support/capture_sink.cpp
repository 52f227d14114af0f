/*
 * Collects log events in a list guarded by a mutex, copying every name and text so that events
 * outlive the views inside log::Event. ScopedCapture installs a fresh sink and maximum level when
 * constructed and sets both back to none and Off when destroyed, without restoring what was
 * installed before. Field lookups return the first field with the given name.
 */
#include "support/capture_sink.hpp"

#include <algorithm>

namespace qel_package::test_support {

namespace {

const CapturedField* find_field(const std::vector<CapturedField>& fields, std::string_view name) {
  // Linear search: with duplicate names, the earliest field wins.
  const auto found = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.name == name; });
  return found == fields.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::uint64_t> CapturedEvent::number(std::string_view name) const {
  const auto* field = find_field(fields, name);
  if (field == nullptr || !std::holds_alternative<std::uint64_t>(field->value)) return std::nullopt;
  return std::get<std::uint64_t>(field->value);
}

std::optional<std::string> CapturedEvent::text(std::string_view name) const {
  const auto* field = find_field(fields, name);
  if (field == nullptr || !std::holds_alternative<std::string>(field->value)) return std::nullopt;
  return std::get<std::string>(field->value);
}

bool CapturedEvent::has_field(std::string_view name) const { return find_field(fields, name) != nullptr; }

void CaptureSink::record(const log::Event& event) {
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
  for (const auto& field : event.fields) {
    // The value starts as a number placeholder; any value that is not a number is then read as a
    // string_view and copied into an owned string.
    CapturedField copy{std::string(field.name), std::uint64_t{0}};
    if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
      copy.value = *number;
    } else {
      copy.value = std::string(std::get<std::string_view>(field.value));
    }
    captured.fields.push_back(std::move(copy));
  }
  // The copy is built before locking, so the lock only covers the push.
  const std::lock_guard lock(mutex_);
  events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> CaptureSink::events() const {
  const std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read the events while record keeps appending to the list.
  return events_;
}

std::vector<CapturedEvent> CaptureSink::events_with_message(std::string_view message) const {
  std::vector<CapturedEvent> matching;
  const std::lock_guard lock(mutex_);
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(matching),
               [&](const auto& event) { return event.message == message; });
  return matching;
}

void CaptureSink::clear() {
  const std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedCapture::ScopedCapture(log::LevelFilter level) : sink_(std::make_shared<CaptureSink>()) {
  log::set_sink(sink_);
  log::set_max_level(level);
}

ScopedCapture::~ScopedCapture() {
  // Resets to no sink and Off rather than to the previous settings, so an inner ScopedCapture ends
  // any outer capture as well.
  log::set_sink(nullptr);
  log::set_max_level(log::LevelFilter::Off);
}

}  // namespace qel_package::test_support
