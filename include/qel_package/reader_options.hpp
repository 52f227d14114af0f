#pragma once
#include <capnp/message.h>

namespace qel_package {

// The reader limits of every reader of the library: no traversal limit, nesting limit 64.
[[nodiscard]] capnp::ReaderOptions capnp_reader_options() noexcept;

}  // namespace qel_package
