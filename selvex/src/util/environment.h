// The engine's two contacts with the world outside the process: the real-time
// clock and the random source. Every decision that writes exposures reads the
// clock once and draws random bytes for its UUIDs; besides them, only the
// process's hash key for request texts is drawn from the operating system.
//
// By default the clock is CLOCK_REALTIME and the random source is the
// operating system's (getrandom), read in blocks into a per-thread buffer so
// that a UUID does not cost a system call. The buffer is discarded in a child
// process after fork(), so forked workers never hand out the same bytes.
//
// Neither service ever invents a value: a failing clock, a clock before 1970
// or a failing random source is reported as an error text, which callers turn
// into an internal failure (never an EngineError, never a zero or predictable
// UUID).
//
// Tests install their own clock and random source with install_clock() and
// install_random_source(); passing nullptr restores the system's. Installing
// is meant for test set-up: it is atomic, but the installed object must stay
// alive, and safe to call from every thread that decides, until it is
// replaced. The system services themselves are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "selvex/result.h"

namespace selvex {

// The success side of a service call that returns nothing.
using Done = std::monostate;

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole milliseconds since 1970-01-01T00:00:00 UTC, truncated; or an error
  // text when the clock fails or reads before 1970.
  virtual Result<int64_t, std::string> now_ms() = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out[0, size) with random bytes, or returns an error text; on error
  // the buffer's content is unspecified and must not be used.
  virtual Result<Done, std::string> fill(uint8_t* out, size_t size) = 0;
};

// The services in use right now (the system's unless a test installed others).
Clock& current_clock();
RandomSource& current_random_source();

// current_clock().now_ms(), with the system's clock read directly (no
// virtual call) when no other clock is installed.
Result<int64_t, std::string> clock_now_ms();

// For a call that reads the clock only to fail as it would with a reading it
// uses: the installed clock's outcome; or, from the system, success when
// the coarse real-time clock (a fraction of the cost of a precise reading)
// reads well inside the millisecond range, and otherwise the outcome of a
// precise reading. The coarse reading lags the precise one by less than a
// tick (a few milliseconds), so the two could differ only within a tick of
// the edges of the range.
Result<Done, std::string> clock_check();

// Replace the services; nullptr restores the system's. Not owned.
void install_clock(Clock* clock);
void install_random_source(RandomSource* source);

// The system's services, for tests and benchmarks that want them explicitly.
Clock& system_clock();
RandomSource& system_random_source();

// Exactly `size` bytes straight from the operating system (getrandom),
// unbuffered and whatever source is installed; or an error text. For the few
// secrets drawn once per process, such as the key of the hash of request
// texts (context.h), which no test may fix.
Result<Done, std::string> read_os_random(uint8_t* out, size_t size);

// Converts a (seconds, nanoseconds) reading of the real-time clock into
// milliseconds, failing for times before 1970 and for values beyond int64.
Result<int64_t, std::string> clock_reading_to_ms(int64_t seconds, int64_t nanoseconds);

}  // namespace selvex
