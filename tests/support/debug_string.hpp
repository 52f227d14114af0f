#pragma once
// The debug form of a value (what its operator<< prints) as a string, so that a test can
// compare it with the form it expects.

#include <sstream>
#include <string>

namespace qel_package::test_support {

template <class T>
[[nodiscard]] std::string debug_string(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace qel_package::test_support
