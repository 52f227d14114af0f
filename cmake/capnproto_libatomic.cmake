# CapnProto's package config checks for libatomic with check_library_exists(), which compiles C:
# in a project that enables only CXX it stops with "libatomic not found". Without C, the same
# question is answered here by a C++ link test; check_library_exists() then finds its result
# variable, FOUND_LIBATOMIC, already set and keeps it. Include this before find_package(CapnProto).
if(NOT CMAKE_C_COMPILER_LOADED AND NOT DEFINED FOUND_LIBATOMIC)
  include(CheckCXXSourceCompiles)
  include(CMakePushCheckState)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("int main() { return 0; }" FOUND_LIBATOMIC)
  cmake_pop_check_state()
endif()
