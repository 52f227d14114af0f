#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.hpp"

extern char** environ;

namespace qel_package {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex_digest(sha256::of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_digest(sha256::of(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pieces of every size around the staging buffer must hash as the whole input does.
TEST(Sha256, StreamOfPiecesEqualsOneShot) {
  Bytes input(20000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const Digest expected = sha256::of(input);

  for (const std::size_t piece : {1u, 3u, 4095u, 4096u, 4097u, 9000u, 20000u}) {
    sha256::Stream stream;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      stream.update(std::span(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(stream.finish(), expected) << "piece size " << piece;
  }
}

TEST(Sha256, MixedSmallAndLargeUpdates) {
  Bytes input(10000, 0x5a);
  sha256::Stream stream;
  stream.update(std::span(input).first(10));
  stream.update(std::span(input).subspan(10, 5000));
  stream.update({});
  stream.update(std::span(input).subspan(5010));
  EXPECT_EQ(stream.finish(), sha256::of(input));
}

TEST(Sha256, FinishStartsAnEmptyMessage) {
  sha256::Stream stream;
  stream.update(bytes_of("abc"));
  (void)stream.finish();
  EXPECT_EQ(stream.finish(), sha256::of({}));
}

// A configuration whose default properties no provider loaded by it offers: whatever hashes in
// OpenSSL's default context fails to fetch SHA-256.
class FipsOnlyConfiguration {
 public:
  FipsOnlyConfiguration()
      : path_(std::filesystem::path(::testing::TempDir()) /
              ("qel_package_fips_only_" + std::to_string(getpid()) + ".cnf")) {
    std::ofstream(path_) << "openssl_conf = openssl_init\n"
                            "[openssl_init]\n"
                            "alg_section = evp_properties\n"
                            "[evp_properties]\n"
                            "default_properties = fips=yes\n";
  }
  ~FipsOnlyConfiguration() { std::filesystem::remove(path_); }
  FipsOnlyConfiguration(const FipsOnlyConfiguration&) = delete;
  FipsOnlyConfiguration& operator=(const FipsOnlyConfiguration&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ChildOutcome {
  int status = 0;
  std::string output;
};

// This process's environment with one variable set to a value of ours.
std::vector<std::string> environment_with(std::string_view name, const std::string& value) {
  std::vector<std::string> environment;
  const std::string prefix = std::string(name) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(prefix + value);
  return environment;
}

// Runs program with no arguments in the given environment; collects its standard output.
// A new process, not a fork of this one: OpenSSL reads its configuration once per process.
ChildOutcome run(const char* program, const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);

  ChildOutcome outcome;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, got);
  close(pipe_ends[0]);
  if (spawned != 0) return {-1, std::string("posix_spawn failed: ") + std::strerror(spawned)};
  waitpid(child, &outcome.status, 0);
  return outcome;
}

// The library hashes in an OpenSSL context of its own: a configuration that leaves the default
// context without SHA-256 changes no digest and stops no process.
TEST(Sha256, ConfigurationThatBreaksTheDefaultContextChangesNothing) {
  const FipsOnlyConfiguration configuration;
  const ChildOutcome child = run(QEL_HASH_PROBE, environment_with("OPENSSL_CONF", configuration.path().string()));
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
      << (WIFSIGNALED(child.status) ? "probe killed by signal " + std::to_string(WTERMSIG(child.status))
          : WIFEXITED(child.status)   ? "probe exited with " + std::to_string(WEXITSTATUS(child.status))
                                      : "probe status " + std::to_string(child.status))
      << ", output:\n" << child.output;
  EXPECT_EQ(child.output,
            "default context: SHA2-256 unavailable\n"
            "default application: f8a2638b09b44ce6acc19af0098b6f56ae549ec14853e23bcc289506cb7543fa\n"
            "blob abc: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
}

}  // namespace
}  // namespace qel_package
