#!/usr/bin/env bash
# Builds the consumer project tests/consumer (the examples, and a program that initialises every
# public record with some of its fields named) the way a consumer of qel_package builds its
# program, in a scratch directory, and runs what it built:
#   consumer_test.sh SOURCE_DIR WORK_DIR find_package|add_subdirectory static|shared JOBS
# The consumer enables only CXX, sets no C++ standard and compiles with -Wall -Wextra -Wpedantic
# -Werror. find_package first installs the library into a prefix of its own (not /usr/local,
# whose include directory the compiler searches anyway), and also builds an example with the
# same flags, -std=c++23 and what pkg-config gives for that prefix (--static for the static
# library). add_subdirectory compiles the library with the consumer's flags too; its static case
# is a consumer's sanitizer build (RelWithDebInfo, -fsanitize=address,undefined).
set -euo pipefail
source_dir=$1 work=$2 mode=$3 linkage=$4 jobs=$5

shared=OFF
[[ $linkage == shared ]] && shared=ON
cxx_flags="-Wall -Wextra -Wpedantic -Werror"
build_type=Release
if [[ $mode == add_subdirectory && $linkage == static ]]; then
  build_type=RelWithDebInfo
  cxx_flags="-fsanitize=address,undefined $cxx_flags"
fi
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
rm -rf "$work"
mkdir -p "$work"
consumer=(-DCMAKE_BUILD_TYPE=$build_type -DBUILD_SHARED_LIBS=$shared "-DCMAKE_CXX_FLAGS=$cxx_flags")
case $mode in
  find_package)
    cmake -S "$source_dir" -B "$work/library" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
      -DQEL_PACKAGE_TESTS=OFF
    cmake --build "$work/library" -j"$jobs"
    cmake --install "$work/library" --prefix "$work/prefix"
    echo "installed into $work/prefix:"
    (cd "$work/prefix" && find . -type f -o -type l | sort)
    consumer+=("-DCMAKE_PREFIX_PATH=$work/prefix")
    ;;
  add_subdirectory)
    consumer+=("-DQEL_PACKAGE_SOURCE_DIR=$source_dir")
    ;;
  *)
    echo "consumer_test.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
cmake -S "$source_dir/tests/consumer" -B "$work/consumer" "${consumer[@]}"
cmake --build "$work/consumer" -j"$jobs"
"$work/consumer/partial_records"
"$work/consumer/examples/quick_start"
"$work/consumer/examples/package_round_trip" "$work"

if [[ $mode == find_package ]]; then
  pc_file=$(find "$work/prefix" -name qel_package.pc)
  export PKG_CONFIG_PATH=$(dirname "$pc_file")
  static=()
  [[ $linkage == static ]] && static=(--static)
  # pkg-config writes a space inside a path as "\ ", which read (without -r) keeps in the word.
  read -a pc_flags <<< "$(pkg-config "${static[@]}" --cflags --libs qel_package)"
  read libdir <<< "$(pkg-config --variable=libdir qel_package)"
  echo "pkg-config ${static[*]} --cflags --libs qel_package: ${pc_flags[*]}"
  c++ -std=c++23 $cxx_flags -o "$work/pkg_config_round_trip" "$source_dir/examples/package_round_trip.cpp" \
    "${pc_flags[@]}" "-Wl,-rpath,$libdir"
  "$work/pkg_config_round_trip" "$work"
fi
