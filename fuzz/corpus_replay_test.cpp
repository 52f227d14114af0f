// Replays every file of the committed corpus through every fuzz harness: the seeds, the
// hostile cases and every input a campaign ever found to crash stay regression cases.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harnesses.hpp"

namespace qel_package::fuzz {
namespace {

struct Harness {
  std::string name;
  int (*run)(const std::uint8_t*, std::size_t);
};

void PrintTo(const Harness& harness, std::ostream* out) { *out << harness.name; }

const std::filesystem::path CORPUS = QEL_FUZZ_CORPUS_DIR;

std::vector<std::filesystem::path> files_under(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(directory)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs one input from a heap block of exactly its size, so that a read past its end is seen.
void run(const Harness& harness, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  EXPECT_EQ(harness.run(copy.get(), bytes.size()), 0) << file;
}

class CorpusReplay : public ::testing::TestWithParam<Harness> {};

TEST_P(CorpusReplay, HasSeedsOfItsOwn) {
  EXPECT_FALSE(files_under(CORPUS / GetParam().name).empty()) << "no corpus for " << GetParam().name;
}

TEST_P(CorpusReplay, RunsEveryCorpusFileCleanly) {
  const auto files = files_under(CORPUS);
  ASSERT_FALSE(files.empty()) << CORPUS;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    run(GetParam(), file);
  }
}

INSTANTIATE_TEST_SUITE_P(Harnesses, CorpusReplay,
                         ::testing::Values(Harness{"application_read", application_read},
                                           Harness{"application_round_trip", application_round_trip},
                                           Harness{"profile_read", profile_read},
                                           Harness{"memory_profile_read", memory_profile_read}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel_package::fuzz
