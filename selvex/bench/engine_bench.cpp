// Decision and loading costs of the engine, as ratios against baselines
// measured in the same run, so that the figures hold on a noisy machine:
//   choose (one EQ targeting rule, bucketed, no exposure)  vs one SHA-1 block
//   choose with emit_event on (one exposure written)        vs one SHA-1 block
//   choose_all over 1,000 experiments                       vs 1,000 chooses
//   loading 10,000 features                                 vs loading 1,000
//   choose through an override group of 100,000 user ids    vs a group of 1
// plus the heap allocations of one decision, counted by the replaced global
// operator new below.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "config_file.h"
#include "selvex/engine.h"
#include "selvex/load.h"
#include "util/sha1.h"

// ---- Allocation counting ----
// GCC cannot see that this operator new and delete pair malloc with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// Per thread and unlocked: a locked increment on every allocation would add
// its own cost to the timings, and the counts are read on the thread that
// made the decisions.
thread_local uint64_t t_allocations = 0;
}  // namespace

void* operator new(size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace selvex {
namespace {

constexpr int kExperiments = 1000;

// Every figure is the fastest of a few repetitions: on a shared machine the
// minimum is the stable part of a timing.
double fastest(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}
benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b) {
  return b->Repetitions(5)->DisplayAggregatesOnly(true)->ComputeStatistics("min", fastest);
}

std::string experiment_name(int i) { return "bench_experiment_" + std::to_string(i); }

RangeVariant bench_experiment(int i, bool emit_event) {
  RangeVariant e;
  e.metadata = FeatureMetadata{uint32_t(i), experiment_name(i), true, 1, "bench-team"};
  e.enabled = true;
  e.emit_event = emit_event;
  e.variant_set.shuffle_version = 1;
  e.variant_set.bucket_val = ContextFieldKind::UserId;
  e.variant_set.variants = {Variant{"control", 0, 500}, Variant{"treatment", 500, 1000}};
  e.targeting =
      TargetingExpr{TargetingExpr::Eq{EqOne{ContextFieldKind::CountryCode, JsonValue("US")}}};
  return e;
}

Engine bench_engine(bool emit_event) {
  FeatureList features;
  for (int i = 0; i < kExperiments; ++i) features.emplace_back(bench_experiment(i, emit_event));
  return Engine(std::move(features), parse_decision_makers(kDefaultDecisionMakers).value());
}

Context bench_context() {
  Context c;
  c.user_id = "user-1234567";
  c.country_code = "US";
  return c;
}

const Engine& engine_without_events() {
  static const Engine engine = bench_engine(false);
  return engine;
}
const Engine& engine_with_events() {
  static const Engine engine = bench_engine(true);
  return engine;
}

// The hashed text of experiment 17 for the bench context.
const std::string kHashed = "17." + experiment_name(17) + ".1user-1234567";

void sha1_baseline(benchmark::State& state) {
  for (auto _ : state) {
    SHA_CTX ctx;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, kHashed.data(), kHashed.size());
    SHA1_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(sha1_baseline)->Apply([](auto* b) { repeated(b); });

// The engine's own SHA-1 and remainder over the same bytes (for reference).
void engine_bucket(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t bucket = bucket_of(kHashed);
    benchmark::DoNotOptimize(bucket);
  }
}
BENCHMARK(engine_bucket)->Apply([](auto* b) { repeated(b); });

void choose_no_exposure(benchmark::State& state) {
  const Engine& engine = engine_without_events();
  const Context ctx = bench_context();
  const std::string name = experiment_name(17);
  for (auto _ : state) {
    auto d = engine.choose(name, ctx);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(choose_no_exposure)->Apply([](auto* b) { repeated(b); });

void choose_emit_event(benchmark::State& state) {
  const Engine& engine = engine_with_events();
  const Context ctx = bench_context();
  const std::string name = experiment_name(17);
  for (auto _ : state) {
    auto d = engine.choose(name, ctx);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(choose_emit_event)->Apply([](auto* b) { repeated(b); });

// The same decision without its events, as the Python module asks for it:
// the exposure's "::::" text is written, no event JSON and no UUID, and the
// result is the view the module builds its own object from.
void choose_emit_event_texts_only(benchmark::State& state) {
  const Engine& engine = engine_with_events();
  const Context ctx = bench_context();
  const std::string name = experiment_name(17);
  for (auto _ : state) {
    auto d = engine.choose_view(name, ctx, std::nullopt, Events::Skip);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(choose_emit_event_texts_only)->Apply([](auto* b) { repeated(b); });

void choose_1000_singles(benchmark::State& state) {
  const Engine& engine = engine_without_events();
  const Context ctx = bench_context();
  std::vector<std::string> names;
  for (int i = 0; i < kExperiments; ++i) names.push_back(experiment_name(i));
  for (auto _ : state) {
    for (const std::string& name : names) {
      auto d = engine.choose(name, ctx);
      benchmark::DoNotOptimize(d);
    }
  }
}
BENCHMARK(choose_1000_singles)->Apply([](auto* b) { repeated(b); });

void choose_all_1000(benchmark::State& state) {
  const Engine& engine = engine_without_events();
  const Context ctx = bench_context();
  for (auto _ : state) {
    auto all = engine.choose_all(ctx);
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(choose_all_1000)->Apply([](auto* b) { repeated(b); });

// A document of n experiment records, each with a targeting rule, two
// variants, and every tenth one a holdout parent link.
std::string bench_text(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    if (i) text += ",";
    std::string name = experiment_name(i);
    text += "\"m" + std::to_string(i) + "\": {\"id\": " + std::to_string(i) + ", \"name\": \"" +
            name +
            "\", \"enabled\": true, \"version\": \"1\", \"owner\": \"bench-team\", \"type\": "
            "\"range_variant\", \"emit_event\": true";
    if (i % 10 == 9) text += ", \"parent_hg_name\": \"m" + std::to_string(i - 9) + "\"";
    text +=
        ", \"experiment\": {\"experiment_version\": 3, \"shuffle_version\": 1, \"bucket_val\": "
        "\"user_id\", \"variants\": [{\"name\": \"control\", \"range_start\": 0, \"range_end\": "
        "0.5}, {\"name\": \"treatment\", \"range_start\": 0.5, \"range_end\": 1}], "
        "\"targeting\": {\"EQ\": {\"field\": \"country_code\", \"value\": \"US\"}}}}";
  }
  text += "}";
  return text;
}

JsonValue bench_document(int n) {
  auto document = read_json(bench_text(n));
  if (!document.ok()) {
    std::fprintf(stderr, "bench document does not parse: %s\n",
                 document.error().to_string().c_str());
    std::abort();
  }
  return std::move(document).value();
}

// Times load_engine alone: copying the document in and dropping the engine
// afterwards happen with the clock stopped.
void load_features(benchmark::State& state) {
  const JsonValue document = bench_document(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    JsonValue copy = document;
    state.ResumeTiming();
    std::optional<Result<LoadedEngine, InitError>> engine(
        load_engine(std::move(copy), kDefaultDecisionMakers));
    state.PauseTiming();
    if (!engine->ok()) state.SkipWithError("load failed");
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(load_features)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
  repeated(b);
});

// Times a load from the document's text as a file load runs it: the text
// checked and its members located, then each member parsed, read and built.
void load_features_from_text(benchmark::State& state) {
  const std::string text = bench_text(int(state.range(0)));
  for (auto _ : state) {
    std::optional<Result<LoadedEngine, InitError>> engine;
    auto members = JsonMembers::read(text);
    if (members.ok())
      engine.emplace(load_engine(std::move(members).value(), kDefaultDecisionMakers));
    state.PauseTiming();
    if (!engine || !engine->ok()) state.SkipWithError("load failed");
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(load_features_from_text)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Apply([](auto* b) { repeated(b); });

// One experiment whose override rule names a group of n user ids, loaded
// from a document as a service loads it. The bench user is in no group, so
// the rule is evaluated in full and the experiment then bucketed.
Engine group_engine(int n) {
  std::string text = R"({"$override_groups": {"value": {"g": {"name": "g", "field": "user_id", )"
                     R"("values": [)";
  for (int i = 0; i < n; ++i) text += (i ? ",\"user-" : "\"user-") + std::to_string(i) + "\"";
  text +=
      R"(]}}}, "grouped": {"id": 1, "name": "grouped", "enabled": true, "version": "1", )"
      R"("owner": "bench-team", "type": "range_variant", "experiment": {"experiment_version": 1, )"
      R"("bucket_val": "user_id", "variants": [{"name": "control", "range_start": 0, )"
      R"("range_end": 0.5}, {"name": "treatment", "range_start": 0.5, "range_end": 1}], )"
      R"("overrides": [{"treatment": {"EQ": {"field": "user_id", "value": "g"}}}]}}})";
  auto document = read_json(text);
  if (!document.ok()) {
    std::fprintf(stderr, "group bench document does not parse: %s\n",
                 document.error().to_string().c_str());
    std::abort();
  }
  auto loaded = load_engine(std::move(document).value(), kDefaultDecisionMakers);
  if (!loaded.ok()) {
    std::fprintf(stderr, "group bench document does not load: %s\n",
                 fmt_display_init_error(loaded.error()).c_str());
    std::abort();
  }
  return std::move(loaded->engine);
}

void choose_override_group(benchmark::State& state) {
  const Engine engine = group_engine(int(state.range(0)));
  const Context ctx = bench_context();
  for (auto _ : state) {
    auto d = engine.choose("grouped", ctx);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(choose_override_group)->Arg(1)->Arg(100000)->Apply([](auto* b) { repeated(b); });

// Keeps each benchmark's fastest time per iteration, in nanoseconds, by name.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "min") continue;
      double per_iteration = run.GetAdjustedRealTime();
      switch (run.time_unit) {
        case benchmark::kMillisecond:
          per_iteration *= 1e6;
          break;
        case benchmark::kMicrosecond:
          per_iteration *= 1e3;
          break;
        case benchmark::kSecond:
          per_iteration *= 1e9;
          break;
        default:
          break;
      }
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      ns[name] = per_iteration;
    }
  }
  std::map<std::string, double> ns;
};

// With Events::Skip, counted as the module decides: the view alone.
double allocations_per_choose(const Engine& engine, Events events = Events::Write) {
  const Context ctx = bench_context();
  const std::string name = experiment_name(17);
  constexpr int kRounds = 1000;
  const uint64_t before = t_allocations;
  for (int i = 0; i < kRounds; ++i) {
    if (events == Events::Skip) {
      auto d = engine.choose_view(name, ctx, std::nullopt, events);
      benchmark::DoNotOptimize(d);
    } else {
      auto d = engine.choose(name, ctx);
      benchmark::DoNotOptimize(d);
    }
  }
  return double(t_allocations - before) / kRounds;
}

void print_ratio(const char* what, double ratio, double limit) {
  std::printf("  %-58s %6.2f   (target <= %g) %s\n", what, ratio, limit,
              ratio <= limit ? "ok" : "OVER TARGET");
}

}  // namespace
}  // namespace selvex

int main(int argc, char** argv) {
  using namespace selvex;
  benchmark::Initialize(&argc, argv);
  // Build both engines before anything is timed.
  engine_without_events();
  engine_with_events();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto& ns = reporter.ns;
  auto has = [&](const char* name) { return ns.count(name) != 0; };
  std::printf("\nRatios (same run):\n");
  if (has("sha1_baseline") && has("choose_no_exposure")) {
    print_ratio("choose, EQ targeting, bucketed, no exposure / SHA-1 block",
                ns["choose_no_exposure"] / ns["sha1_baseline"], 3);
  }
  if (has("sha1_baseline") && has("choose_emit_event_texts_only")) {
    print_ratio("choose, one exposure, its text only / SHA-1 block",
                ns["choose_emit_event_texts_only"] / ns["sha1_baseline"], 5);
  }
  if (has("sha1_baseline") && has("choose_emit_event")) {
    print_ratio("choose, one exposure with its event / SHA-1 block",
                ns["choose_emit_event"] / ns["sha1_baseline"], 5);
  }
  if (has("choose_all_1000") && has("choose_1000_singles")) {
    print_ratio("choose_all over 1,000 / 1,000 single chooses",
                ns["choose_all_1000"] / ns["choose_1000_singles"], 1.3);
  }
  if (has("load_features/1000") && has("load_features/10000")) {
    print_ratio("loading 10,000 features / loading 1,000",
                ns["load_features/10000"] / ns["load_features/1000"], 12);
  }
  if (has("load_features_from_text/1000") && has("load_features_from_text/10000")) {
    print_ratio("the same from the text, as a file loads",
                ns["load_features_from_text/10000"] / ns["load_features_from_text/1000"], 12);
  }
  if (has("choose_override_group/1") && has("choose_override_group/100000")) {
    print_ratio("choose, override group of 100,000 / group of 1",
                ns["choose_override_group/100000"] / ns["choose_override_group/1"], 3);
  }
  std::printf("Heap allocations per decision:\n");
  std::printf("  choose, no exposure:      %.1f\n",
              allocations_per_choose(engine_without_events()));
  std::printf("  choose, one exposure:     %.1f\n", allocations_per_choose(engine_with_events()));
  std::printf("  the same, text only:      %.1f\n",
              allocations_per_choose(engine_with_events(), Events::Skip));
  benchmark::Shutdown();
  return 0;
}
