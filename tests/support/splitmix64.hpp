#pragma once
// splitmix64: a small, fast generator fully determined by its seed, for deterministic
// workloads and crafted keys. Its output is a bijection of its state, so a stream does not
// repeat a value within 2^64 draws.

#include <cstdint>

namespace qel_package::testing {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

}  // namespace qel_package::testing
