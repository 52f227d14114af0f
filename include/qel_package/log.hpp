#pragma once
// A small structured logging facade. The library emits its events through it and installs
// no sink of its own: the host installs one and raises the maximum level.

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
