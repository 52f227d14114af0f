// The self-check executable: GoogleTest over the scenarios, exiting 0 when every selected
// scenario passed and 101 when one failed or the command line was invalid.
#include <iostream>
#include <string_view>

#include <gtest/gtest.h>

namespace {

constexpr int FAILED = 101;

// GoogleTest removes every flag it understands from argv. It leaves the help flags, after
// printing its usage, and everything it does not understand: an unknown or malformed
// --gtest_ flag (for which it prints its usage too) or a stray argument.
bool only_help_requests_remain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--help" && arg != "--gtest_help") {
      std::cerr << "invalid argument: " << arg << '\n';
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!only_help_requests_remain(argc, argv)) return FAILED;
  return RUN_ALL_TESTS() == 0 ? 0 : FAILED;
}
