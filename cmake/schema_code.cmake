# qel_package_schema_code(<sources-var> <output-dir> <schema>...): generates the C++ accessor
# code of each Cap'n Proto schema into output-dir at build time; the generated .c++ files are
# listed in sources-var.
#
# The schema compiler warns when the PWD environment variable is not its working directory, as
# happens when a build tool changes directory without updating PWD (make, started by
# `cmake --build`). The command sets both to the output directory.
function(qel_package_schema_code sources_var output_dir)
  file(MAKE_DIRECTORY "${output_dir}")
  set(sources)
  foreach(schema IN LISTS ARGN)
    get_filename_component(schema_dir "${schema}" DIRECTORY)
    get_filename_component(schema_name "${schema}" NAME)
    set(output "${output_dir}/${schema_name}")
    add_custom_command(
      OUTPUT "${output}.c++" "${output}.h"
      COMMAND "${CMAKE_COMMAND}" -E env "PWD=${output_dir}"
              "${CAPNP_EXECUTABLE}" compile "--output=${CAPNPC_CXX_EXECUTABLE}:${output_dir}"
              "--src-prefix=${schema_dir}" "--import-path=${CAPNP_INCLUDE_DIRECTORY}" "${schema}"
      WORKING_DIRECTORY "${output_dir}"
      DEPENDS "${schema}"
      COMMENT "Generating the C++ code of schema ${schema_name}"
      VERBATIM)
    list(APPEND sources "${output}.c++")
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()
