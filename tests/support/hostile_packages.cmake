# Hostile whole packages and the raw message writer they are spelled with, shared by the
# tests, the corpus generator and the benchmarks. Included from each of them; whichever comes
# first defines the target.
if(NOT TARGET qel_package_hostile_packages)
  add_library(qel_package_hostile_packages STATIC
    "${CMAKE_CURRENT_LIST_DIR}/hostile_packages.cpp" "${CMAKE_CURRENT_LIST_DIR}/raw_message.cpp")
  target_include_directories(qel_package_hostile_packages PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
  target_link_libraries(qel_package_hostile_packages PUBLIC qel_package PRIVATE zstd::libzstd_shared)
  target_compile_options(qel_package_hostile_packages PRIVATE -Wall -Wextra -Wpedantic)
endif()
