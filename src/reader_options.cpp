#include "qel_package/reader_options.hpp"

#include <cstdint>
#include <limits>

namespace qel_package {

capnp::ReaderOptions capnp_reader_options() noexcept {
  capnp::ReaderOptions options;
  // An honest package may be far larger than the runtime's 64 MiB default; work is bounded
  // by the readers' own budget instead.
  options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
  options.nestingLimit = 64;
  return options;
}

}  // namespace qel_package
