/*
 * guard is the exception boundary for reads and writes. It runs a body that returns a Result and
 * turns kj exceptions, allocation failures, other standard exceptions and anything else into error
 * values. read_message frames the input, then passes the root and the budget to convert, all
 * inside one guard call. write_message builds a message through fill and appends it only when fill
 * succeeds.
 */
#pragma once
// Included by framing.hpp: the exception boundary of every read and write, and the whole
// read and write sequences that every format shares.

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
    return std::unexpected(PackageError::out_of_memory());
  } catch (const std::exception& exception) {
    return std::unexpected(PackageError::capnp("FAILED", exception.what()));
  } catch (...) {
    return std::unexpected(PackageError::capnp("FAILED", "unknown exception"));
  }
}

template <class Root, class Convert>
auto read_message(std::span<const std::uint8_t> input, Convert&& convert) noexcept
    -> decltype(convert(std::declval<typename Root::Reader>(), std::declval<ReadBudget&>())) {
  return guard([&]() -> decltype(convert(std::declval<typename Root::Reader>(), std::declval<ReadBudget&>())) {
    auto message = MessageReader::read(input);
    if (!message) return std::unexpected(std::move(message).error());
    return convert(message->template root<Root>(), message->budget());
  });
}

template <class Root, class Fill>
auto write_message(Bytes& output, Fill&& fill) noexcept {
  using Filled = std::invoke_result_t<Fill&, typename Root::Builder>;
  using Written = std::conditional_t<std::is_void_v<Filled>, Result<void>, Filled>;
  return guard([&]() -> Written {
    capnp::MallocMessageBuilder builder;
    const auto root = builder.initRoot<Root>();
    // A fill that returns nothing cannot fail, so the append result becomes the whole result.
    if constexpr (std::is_void_v<Filled>) {
      fill(root);
      return append_message(builder, output);
    } else {
      Filled filled = fill(root);
      // When fill fails, the function returns before append_message, so output stays unchanged.
      if (!filled) return filled;
      if (auto appended = append_message(builder, output); !appended) return std::unexpected(std::move(appended).error());
      return filled;
    }
  });
}

}  // namespace qel_package::framing
