#pragma once
#include <capnp/message.h>

#include "qel_package/export.hpp"

namespace qel_package {

// The reader limits of every reader of the library: no traversal limit, nesting limit 64.
[[nodiscard]] QEL_PACKAGE_EXPORT capnp::ReaderOptions capnp_reader_options() noexcept;

}  // namespace qel_package
