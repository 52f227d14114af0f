# Checks that the README quotes the marked part of an example word for word:
#   cmake -DREADME=<README.md> -DEXAMPLE=<example.cpp> -P readme_example.cmake
# The example's part lies between the lines `// [readme]` and `// [readme end]`; the README's
# quote is the ```cpp block that follows the line `<!-- quoted from examples/NAME -->`.
file(READ "${EXAMPLE}" example)
string(REGEX MATCH "// \\[readme\\]\n(.*)// \\[readme end\\]\n" found "${example}")
if(NOT found)
  message(FATAL_ERROR "${EXAMPLE} has no part between `// [readme]` and `// [readme end]`")
endif()
set(expected "${CMAKE_MATCH_1}")

get_filename_component(example_name "${EXAMPLE}" NAME)
file(READ "${README}" readme)
string(REGEX MATCH "<!-- quoted from examples/${example_name} -->\n```cpp\n([^`]*)```\n" found "${readme}")
if(NOT found)
  message(FATAL_ERROR "${README} has no ```cpp block after `<!-- quoted from examples/${example_name} -->`")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL expected)
  message(FATAL_ERROR "the README's example differs from ${EXAMPLE}; copy the part between the "
                      "markers into the README:\n${expected}")
endif()
