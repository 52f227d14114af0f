# The crafted-key generators, shared by the benchmarks, the corpus generator and the tests.
# Included from each of them; whichever comes first defines the target.
if(NOT TARGET qel_package_crafted_keys)
  add_library(qel_package_crafted_keys STATIC "${CMAKE_CURRENT_LIST_DIR}/crafted_keys.cpp")
  target_include_directories(qel_package_crafted_keys PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
  target_link_libraries(qel_package_crafted_keys PUBLIC qel_package)
  target_compile_options(qel_package_crafted_keys PRIVATE -Wall -Wextra -Wpedantic)
endif()
