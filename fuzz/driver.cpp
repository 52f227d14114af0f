// A main for a fuzz target built without libFuzzer.
//
//   target FILE|DIR...   feeds each file (directories recursively, in name order) once
//   target               in a build where AFL++'s persistent mode links (QEL_FUZZ_PERSISTENT):
//                        loops over inputs in shared memory; otherwise feeds standard input once
//
// Every input is copied into a heap buffer of exactly its size, so that the sanitizers see
// any read past its end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(const std::uint8_t* data, std::size_t size) {
  const auto copy = std::make_unique<std::uint8_t[]>(size);
  std::copy_n(data, size, copy.get());
  LLVMFuzzerTestOneInput(copy.get(), size);
}

std::vector<std::uint8_t> read_all(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  return files;
}

int replay(int argc, char** argv) {
  std::size_t count = 0;
  for (int arg = 1; arg < argc; ++arg) {
    for (const auto& file : inputs_of(argv[arg])) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::cerr << "cannot read " << file << "\n";
        return 1;
      }
      const auto bytes = read_all(in);
      feed(bytes.data(), bytes.size());
      ++count;
    }
  }
  std::cerr << "ran " << count << " inputs\n";
  return 0;
}

}  // namespace

#if defined(__AFL_HAVE_MANUAL_CONTROL) && defined(QEL_FUZZ_PERSISTENT)
#include <unistd.h>  // the test case macros read standard input outside afl-fuzz
__AFL_FUZZ_INIT();

extern "C" void __afl_manual_init(void);

namespace {
// Starts the runtime's fork server before any instrumented code runs; the classic
// instrumentation would otherwise start a second, non-persistent one. That includes the
// sanitizer's module constructors (priority 99), hence a priority from the reserved range,
// still after the runtime's own (0 to 5) that map the coverage memory. The section keeps this
// function itself uninstrumented: the classic assembler instruments only sections named .text*.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
__attribute__((constructor(90), section("qel_fuzz_start"))) void start_fork_server() { __afl_manual_init(); }
#pragma GCC diagnostic pop
}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc > 1) return replay(argc, argv);
#if defined(__AFL_HAVE_MANUAL_CONTROL) && defined(QEL_FUZZ_PERSISTENT)
  // No deferred start (__AFL_INIT): the runtime's fork server must be up before any
  // instrumented code runs, or the classic instrumentation would start a second one.
  const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    feed(buffer, __AFL_FUZZ_TESTCASE_LEN);
  }
#else
  const auto bytes = read_all(std::cin);
  feed(bytes.data(), bytes.size());
#endif
  return 0;
}
