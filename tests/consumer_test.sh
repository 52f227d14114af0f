#!/usr/bin/env bash
# Builds the examples the way a consumer of qel_package builds its program, in a scratch directory,
# and runs them:
#   consumer_test.sh SOURCE_DIR WORK_DIR find_package|add_subdirectory static|shared JOBS
# The consumer enables only CXX, sets no C++ standard and compiles with -Wall -Wextra -Wpedantic
# -Werror. find_package first installs the library into a prefix of its own (not /usr/local,
# whose include directory the compiler searches anyway).
set -euo pipefail
source_dir=$1 work=$2 mode=$3 linkage=$4 jobs=$5

shared=OFF
[[ $linkage == shared ]] && shared=ON
rm -rf "$work"
mkdir -p "$work"
consumer=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror")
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
cmake -S "$source_dir/examples" -B "$work/consumer" "${consumer[@]}"
cmake --build "$work/consumer" -j"$jobs"
"$work/consumer/quick_start"
"$work/consumer/package_round_trip" "$work"
