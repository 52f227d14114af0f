// The self-check executable: GoogleTest over the scenarios, exiting 0 when every selected
// scenario passed and 101 when one failed or the command line was invalid.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS() == 0 ? 0 : 101;
}
