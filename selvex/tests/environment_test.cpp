/*
 * Tests the clock and random-source services. It checks that a seconds-plus-nanoseconds reading
 * converts to Unix milliseconds, with range checks, and that the system clock agrees with
 * std::chrono. It checks that a FixedEnvironment scope swaps in its own doubles and restores the
 * system services when it ends. The random tests take bytes from system_random_source through draw
 * and check that the bytes differ across repeated draws, across threads and across a fork.
 */
#include "util/environment.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "fixed_environment.h"

namespace selvex {
namespace {

TEST(Clock, ReadingToMillisecondsTruncatesAndRejectsBadReadings) {
  struct Case {
    int64_t seconds, nanoseconds;
    int64_t ms;  // -1: an error
  };
  // Both sides of the int64 limit: kMax / 1000 seconds plus kMax % 1000 milliseconds, given as
  // nanoseconds, gives exactly kMax. One more millisecond or one more second overflows and must be
  // an error.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {0, 0, 0},
      {1, 999'999'999, 1999},  // truncated, not rounded
      {1700000000, 123'456'789, 1700000000123},
      {-1, 999'999'999, -1},  // before 1970
      {5, -1, -1},
      {5, 1'000'000'000, -1},
      {kMax / 1000, int64_t(kMax % 1000) * 1'000'000, kMax},
      {kMax / 1000, (int64_t(kMax % 1000) + 1) * 1'000'000, -1},
      {kMax / 1000 + 1, 0, -1},
  };
  for (const Case& c : cases) {
    auto ms = clock_reading_to_ms(c.seconds, c.nanoseconds);
    // A negative expected value marks a reading that must be rejected.
    if (c.ms < 0) {
      EXPECT_FALSE(ms.ok()) << c.seconds << " " << c.nanoseconds;
    } else {
      // ASSERT, not EXPECT, so that *ms is never read from an error result.
      ASSERT_TRUE(ms.ok()) << ms.error();
      EXPECT_EQ(*ms, c.ms);
    }
  }
}

TEST(Clock, SystemClockIsUnixMilliseconds) {
  using namespace std::chrono;
  // The two std::chrono readings bracket the call, so passing shows that now_ms uses the same
  // epoch and unit.
  const int64_t before =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto now = selvex::system_clock().now_ms();
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_LE(before, *now);
  EXPECT_LE(*now, after);
}

// The services are compared by address: while env lives, the accessors return its doubles, and
// after its destructor they return the system singletons again.
TEST(Environment, InstalledServicesReplaceAndRestoreTheSystems) {
  {
    selvex::testing::FixedEnvironment env(42);
    EXPECT_EQ(&current_clock(), &env.clock);
    EXPECT_EQ(&current_random_source(), &env.random);
    EXPECT_EQ(*current_clock().now_ms(), 42);
  }
  EXPECT_EQ(&current_clock(), &selvex::system_clock());
  EXPECT_EQ(&current_random_source(), &system_random_source());
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void.
std::vector<uint8_t> draw(size_t size) {
  std::vector<uint8_t> bytes(size);
  auto done = system_random_source().fill(bytes.data(), size);
  EXPECT_TRUE(done.ok()) << done.error();
  return bytes;
}

TEST(SystemRandom, SmallAndLargeDrawsDiffer) {
  // Small draws come from the buffer, large ones straight from the system.
  const auto a = draw(16), b = draw(16), c = draw(5000), d = draw(5000);
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  // The first 16 bytes of a large draw must also differ from the earlier small draw.
  EXPECT_NE(std::vector<uint8_t>(c.begin(), c.begin() + 16), a);
}

TEST(SystemRandom, ThreadsGetDifferentBytes) {
  std::vector<uint8_t> other;
  const auto mine = draw(16);
  // join() finishes before the comparison, so other is fully written when it is read.
  std::thread([&] { other = draw(16); }).join();
  EXPECT_NE(mine, other);
}

// A forked child must not hand out the bytes left in its parent's buffer:
// both draw the "next" 16 bytes after the fork and must disagree.
TEST(SystemRandom, ForkedChildDoesNotReuseTheParentsBuffer) {
  // Leaves bytes in the buffer so the fork copies them into the child.
  draw(16);  // the buffer now holds unused bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t bytes[16];
    const bool ok = system_random_source().fill(bytes, sizeof bytes).ok();
    // The child writes only if its fill succeeded; its exit code reports whether all 16 bytes went
    // into the pipe.
    const ssize_t written = ok ? write(fds[1], bytes, sizeof bytes) : 0;
    // _exit skips the atexit handlers and gtest teardown inherited from the parent.
    _exit(written == ssize_t(sizeof bytes) ? 0 : 1);
  }
  // The parent closes its write end so that read sees end-of-file if the child exits early,
  // instead of blocking.
  close(fds[1]);
  const auto parent = draw(16);
  std::vector<uint8_t> child(16);
  size_t got = 0;
  // Loops over short reads; on end-of-file or error it stops, and the size check below reports the
  // shortfall.
  while (got < child.size()) {
    const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child so its exit status can be checked.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace selvex
