#include <atomic>
#include <mutex>
#include <utility>

#include "log_emit.hpp"
#include "qel_package/log.hpp"

namespace qel_package::log {

namespace {

// The process-wide facade state. The sink pointer is guarded by a mutex; the two atomics let
// enabled() answer without taking it, so a disabled event costs two relaxed loads.
struct State {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<bool> has_sink{false};
  std::atomic<LevelFilter> max_level{LevelFilter::Off};
};

// Never destroyed, so that code running during static destruction may still use the facade.
State& state() {
  static State* const instance = new State;
  return *instance;
}

std::shared_ptr<Sink> current_sink() {
  auto& s = state();
  const std::lock_guard lock(s.mutex);
  return s.sink;
}

}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::shared_ptr<Sink> previous;  // released outside the lock: its destructor may log
  {
    const std::lock_guard lock(s.mutex);
    s.has_sink.store(sink != nullptr, std::memory_order_relaxed);
    previous = std::exchange(s.sink, std::move(sink));
  }
}

void set_max_level(LevelFilter level) { state().max_level.store(level, std::memory_order_relaxed); }

LevelFilter max_level() { return state().max_level.load(std::memory_order_relaxed); }

bool enabled(Level level) {
  const auto& s = state();
  return s.has_sink.load(std::memory_order_relaxed) &&
         static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(s.max_level.load(std::memory_order_relaxed));
}

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) noexcept {
  if (!enabled(level)) return;
  try {
    // A copy of the pointer keeps the sink alive even if another thread replaces it meanwhile,
    // and the sink runs without the lock held, so it may itself use the facade.
    const auto sink = current_sink();
    if (!sink) return;
    const Event event{level, TARGET, message, std::span<const Field>(fields.begin(), fields.size())};
    sink->record(event);
  } catch (...) {
    // A failing sink must not turn a library operation into a failure or a crash.
  }
}

}  // namespace qel_package::log
