#pragma once
// A small structured logging facade. The library emits its events through it and installs
// no sink of its own: the host installs one and raises the maximum level.
//
// Threads: every function here is safe to call from any thread at any time (the sink is kept
// under a mutex, the level in an atomic), and library operations running on several threads
// emit their events at the same time, each on its caller's thread. Sink::record runs with no
// lock held: it may be called on several threads at once, so a sink shared by threads guards
// its own state, and it may itself use the facade. An event under way when the sink is
// replaced may still reach the old sink, which lives until that call returns. An exception
// thrown by record is caught and dropped.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "qel_package/export.hpp"

namespace qel_package::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

using Value = std::variant<std::uint64_t, std::string_view>;
struct Field {
  std::string_view name{};
  Value value{};
};
// An event and everything it views (target, message, field names and text values, the field
// list) live only during the call to Sink::record: copy what is kept beyond it.
struct Event {
  Level level = Level::Error;
  std::string_view target{};
  std::string_view message{};
  std::span<const Field> fields{};
};

class QEL_PACKAGE_EXPORT Sink {
 public:
  virtual ~Sink() = default;
  virtual void record(const Event& event) = 0;
};

QEL_PACKAGE_EXPORT void set_sink(std::shared_ptr<Sink> sink);  // nullptr removes it
QEL_PACKAGE_EXPORT void set_max_level(LevelFilter level);
[[nodiscard]] QEL_PACKAGE_EXPORT LevelFilter max_level();
// True when a sink is installed and level is within the maximum.
[[nodiscard]] QEL_PACKAGE_EXPORT bool enabled(Level level);

}  // namespace qel_package::log
