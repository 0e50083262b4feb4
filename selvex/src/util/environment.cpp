#include "util/environment.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

namespace selvex {

namespace {

Result<int64_t, std::string> read_system_clock(clockid_t which = CLOCK_REALTIME) {
  timespec ts;
  if (clock_gettime(which, &ts) != 0) {
    return make_err("the real-time clock failed: " + std::string(std::strerror(errno)));
  }
  return clock_reading_to_ms(int64_t(ts.tv_sec), int64_t(ts.tv_nsec));
}

class SystemClock final : public Clock {
 public:
  Result<int64_t, std::string> now_ms() override { return read_system_clock(); }
};

// Bumped in every child process after fork(). A thread's buffer remembers the
// generation it was filled in, so a forked child never hands out bytes its
// parent (or a sibling) also holds.
std::atomic<uint64_t> fork_generation{0};
void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// If the fork handler cannot be registered, fall back to comparing process
// ids on every draw (a system call, but still correct).
bool register_fork_handler() { return pthread_atfork(nullptr, nullptr, &on_fork_child) == 0; }

class SystemRandom final : public RandomSource {
 public:
  Result<Done, std::string> fill(uint8_t* out, size_t size) override {
    static const bool fork_handler = register_fork_handler();
    if (size > kBufferSize / 2) return read_os_random(out, size);
    thread_local std::unique_ptr<Buffer> local;
    if (!local) local = std::make_unique<Buffer>();
    Buffer& buf = *local;
    const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    const pid_t pid = fork_handler ? 0 : getpid();
    if (buf.generation != generation || buf.pid != pid) {
      buf.used = kBufferSize;  // inherited bytes: never use them
      buf.generation = generation;
      buf.pid = pid;
    }
    if (kBufferSize - buf.used < size) {
      auto refilled = read_os_random(buf.bytes, kBufferSize);
      if (!refilled.ok()) return refilled;
      buf.used = 0;
    }
    std::memcpy(out, buf.bytes + buf.used, size);
    // Bytes handed out are not kept where a later bug could leak them.
    std::memset(buf.bytes + buf.used, 0, size);
    buf.used += size;
    return Done{};
  }

 private:
  // 512 UUIDs per system call. The kernel's cost per byte falls with the
  // size of the read up to a few kilobytes (each call has a fixed cost).
  static constexpr size_t kBufferSize = 8192;
  struct Buffer {
    uint8_t bytes[kBufferSize];
    size_t used = kBufferSize;
    uint64_t generation = 0;
    pid_t pid = 0;
  };
};

std::atomic<Clock*> installed_clock{nullptr};
std::atomic<RandomSource*> installed_random{nullptr};

}  // namespace

// Retries on interruption and short reads; any other failure is reported,
// never papered over.
Result<Done, std::string> read_os_random(uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_err("the random source failed: " + std::string(std::strerror(errno)));
    }
    out += got;
    size -= size_t(got);
  }
  return Done{};
}

Result<int64_t, std::string> clock_reading_to_ms(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0) return make_err(std::string("the real-time clock reads before 1970"));
  if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) {
    return make_err(std::string("the real-time clock gave an invalid reading"));
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t sub_ms = nanoseconds / 1'000'000;  // truncated, not rounded
  if (seconds > (kMax - sub_ms) / 1000) {
    return make_err(std::string("the real-time clock is beyond the millisecond range"));
  }
  return seconds * 1000 + sub_ms;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

RandomSource& system_random_source() {
  static SystemRandom source;
  return source;
}

Clock& current_clock() {
  Clock* clock = installed_clock.load(std::memory_order_acquire);
  return clock ? *clock : system_clock();
}

Result<int64_t, std::string> clock_now_ms() {
  if (Clock* clock = installed_clock.load(std::memory_order_acquire)) return clock->now_ms();
  return read_system_clock();
}

Result<Done, std::string> clock_check() {
  if (Clock* clock = installed_clock.load(std::memory_order_acquire)) {
    auto reading = clock->now_ms();
    if (!reading.ok()) return make_err(std::move(reading).error());
    return Done{};
  }
  // The coarse clock is the precise one as of the last tick, read without
  // asking the hardware. A reading well inside the range passes at once.
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0 && ts.tv_sec >= 0 &&
      ts.tv_sec < std::numeric_limits<int64_t>::max() / 1000 - 1 && ts.tv_nsec >= 0 &&
      ts.tv_nsec < 1'000'000'000) {
    return Done{};
  }
  // Otherwise the outcome (and the text) of a precise reading, which also
  // serves where the coarse clock cannot be read at all.
  auto reading = read_system_clock();
  if (!reading.ok()) return make_err(std::move(reading).error());
  return Done{};
}

RandomSource& current_random_source() {
  RandomSource* source = installed_random.load(std::memory_order_acquire);
  return source ? *source : system_random_source();
}

void install_clock(Clock* clock) { installed_clock.store(clock, std::memory_order_release); }

void install_random_source(RandomSource* source) {
  installed_random.store(source, std::memory_order_release);
}

}  // namespace selvex
