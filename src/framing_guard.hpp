#pragma once
// Included by framing.hpp: the exception boundary of every read and write.

#include <new>

#include "conversions.hpp"

namespace qel_package::framing {

template <class Body>
auto guard(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const kj::Exception& exception) {
    return std::unexpected(conversions::from_kj(exception));
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::invalid("out of memory"));
  } catch (const std::exception& exception) {
    return std::unexpected(PackageError::capnp("FAILED", exception.what()));
  } catch (...) {
    return std::unexpected(PackageError::capnp("FAILED", "unknown exception"));
  }
}

}  // namespace qel_package::framing
