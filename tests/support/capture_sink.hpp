#pragma once
// A log sink for tests: it records every event with its texts copied, so that a test can check
// the library's events after the operation returned.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel_package/log.hpp"

namespace qel_package::test_support {

struct CapturedField {
  std::string name;
  std::variant<std::uint64_t, std::string> value;
};

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;

  // The value of the named field, or none when it is absent or of the other type.
  [[nodiscard]] std::optional<std::uint64_t> number(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> text(std::string_view name) const;
  [[nodiscard]] bool has_field(std::string_view name) const;
};

class CaptureSink : public log::Sink {
 public:
  void record(const log::Event& event) override;
  [[nodiscard]] std::vector<CapturedEvent> events() const;
  // The events whose message is exactly message.
  [[nodiscard]] std::vector<CapturedEvent> events_with_message(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Installs a CaptureSink at the given maximum level for the scope's lifetime, then removes the
// sink and sets the level back to Off (the facade's defaults).
class ScopedCapture {
 public:
  explicit ScopedCapture(log::LevelFilter level = log::LevelFilter::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] CaptureSink& sink() { return *sink_; }
  [[nodiscard]] std::vector<CapturedEvent> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace qel_package::test_support
