// Seeded numbers for generated test and benchmark inputs: splitmix64, so the
// same seed gives the same files on every platform and library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // From `low` to `high`, both included.
    uint64_t between(uint64_t low, uint64_t high) { return low + next() % (high - low + 1); }
    // Below `n`; 0 when `n` is 0.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
    bool one_in(uint32_t n) { return between(1, n) == 1; }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }
    std::string bytes(size_t n) {
        std::string b(n, '\0');
        for (char& c : b) c = static_cast<char>(next());
        return b;
    }

  private:
    uint64_t state_;
};

}  // namespace testing_support
