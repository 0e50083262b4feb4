// The memory one decision takes, counted by a replaced global operator new
// (which is why these tests have a program of their own): besides what the
// decision returns, it may hold little more than a copy of its identifier per
// exposure, however long the identifier is.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "engine_fixture.h"

// GCC cannot see that this operator new and delete pair malloc with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Each block starts with its size, so that delete knows what it gives back.
constexpr size_t kHeader = alignof(std::max_align_t);
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  const size_t live = g_live.fetch_add(size) + size;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + kHeader;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(block));
  std::free(block);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace selvex {
namespace {

// A 10 MB identifier, decided by an experiment whose holdout parent lets it
// through: two exposures, each carrying the identifier in its "::::" text,
// its key and its JSON text (twice there, as identifier and as user_id).
TEST(DecisionMemory, ALongIdentifierCostsLittleBeyondWhatTheDecisionReturns) {
  RangeVariant child = fixture::experiment(1, "child", fixture::everyone("on"), true);
  child.variant_set.holdout =
      fixture::share(fixture::experiment(2, "parent", fixture::everyone("control_1"), true));
  const Engine engine = fixture::make_engine({child});
  // Letters are written as they are; quotes take two bytes each in JSON.
  for (char fill : {'a', '"'}) {
    SCOPED_TRACE(fill);
    const Context context = fixture::user(std::string(10 << 20, fill));
    const size_t before = g_live.load();
    g_peak.store(before);
    auto decision = engine.choose("child", context);
    const size_t peak = g_peak.load() - before;
    ASSERT_TRUE(decision.ok());
    ASSERT_EQ(decision->event_data.size(), 2u);
    size_t output = 0;
    for (const std::string& text : decision->event_data) output += text.size();
    for (const Event& event : decision->events)
      output += event.exposure_key.size() + event.json.size();
    EXPECT_GE(output, 8u * (10 << 20));
    EXPECT_LT(double(peak), 2.5 * double(output))
        << peak << " bytes at the peak, " << output << " returned";
  }
}

}  // namespace
}  // namespace selvex
