// Test doubles for the clock and the random source, and a scope that installs
// them for one test and restores the system's afterwards.
//
//   FixedEnvironment env(1700000000123);   // now_ms, random bytes 0, 1, 2, ...
//   ... decide; UUIDs are predictable: the first v4 UUID is
//   00010203-0405-4607-8809-0a0b0c0d0e0f, the next 10111213-1415-4617-9819-...
#pragma once

#include <cstdint>
#include <string>

#include "util/environment.h"

namespace selvex::testing {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t ms) : ms_(ms) {}
  Result<int64_t, std::string> now_ms() override {
    ++reads;
    if (fail) return make_err(std::string("clock failed"));
    return ms_;
  }
  int reads = 0;
  bool fail = false;

 private:
  int64_t ms_;
};

// Hands out the bytes 0, 1, 2, ... (mod 256) in order; or fails on request.
class CountingRandom final : public RandomSource {
 public:
  Result<Done, std::string> fill(uint8_t* out, size_t size) override {
    if (fail) return make_err(std::string("random source failed"));
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(next_++);
    drawn += size;
    return Done{};
  }
  size_t drawn = 0;
  bool fail = false;

 private:
  uint64_t next_ = 0;
};

class FixedEnvironment {
 public:
  explicit FixedEnvironment(int64_t now_ms = 1700000000123) : clock(now_ms) {
    install_clock(&clock);
    install_random_source(&random);
  }
  ~FixedEnvironment() {
    install_clock(nullptr);
    install_random_source(nullptr);
  }
  FixedEnvironment(const FixedEnvironment&) = delete;
  FixedEnvironment& operator=(const FixedEnvironment&) = delete;

  FixedClock clock;
  CountingRandom random;
};

}  // namespace selvex::testing
