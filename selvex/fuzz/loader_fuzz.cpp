// Loads an arbitrary configuration and decides everything in it.
//
// Input: the decision-maker text up to the first line feed, then the JSON
// document. Without a line feed the whole input is the document and the
// default stages run. Every engine that loads (also partially) decides all
// experiments and dynamic configurations for a few contexts, and every
// feature by name with and without an identifier type; the texts of every
// result are built too. Nothing may crash or trip a sanitizer. The document
// is loaded both from its members one at a time, as a file is, and from its
// parsed value; the two loads must fail alike or give the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config_file.h"
#include "selvex/engine.h"
#include "selvex/load.h"

namespace {

using namespace selvex;

std::vector<Context> fuzz_contexts() {
  std::vector<Context> contexts(3);
  Context& full = contexts[1];
  full.user_id = "u1";
  full.device_id = "{0123ABCD-89ab-cdef-0123-456789abcdef}";
  full.locale = "de";
  full.country_code = "US";
  full.canonical_url = "https://example.com/\"x\"";
  full.subquorl_id = "s";
  full.app_name = "app";
  full.build_number = -3;
  full.logged_in = true;
  full.user_is_employee = false;
  full.cookie_created_timestamp = 1234567890123;
  full.correlation_id = "0123456789abcdef0123456789abcdef";
  full.other_fields.emplace();
  full.other_fields->emplace("plan", JsonValue(5.0));
  full.other_fields->emplace("", JsonValue());
  full.other_fields->emplace("flag", JsonValue(true));
  Context& text_only = contexts[2];
  text_only.user_id = "";
  text_only.other_fields.emplace();
  text_only.other_fields->emplace("plan", JsonValue("gold"));
  return contexts;
}

void exercise(const Engine& engine) {
  static const std::vector<Context> contexts = fuzz_contexts();
  size_t sink = 0;
  for (const Context& ctx : contexts) {
    for (auto& [feature, result] : engine.choose_all(ctx)) {
      sink += feature->metadata().name.size();
      sink += result.ok() ? fmt_debug_decision(to_decision(std::move(result).value())).size()
                          : fmt_display_engine_error(result.error()).size() +
                                fmt_debug_engine_error(result.error()).size();
    }
    for (DecisionView& view : engine.get_all_values(ctx)) {
      sink += fmt_debug_decision(to_decision(std::move(view))).size();
    }
    for (const FeatureConfig& feature : engine.features()) {
      const std::string& name = feature.metadata().name;
      auto d = engine.choose_view(name, ctx, ContextField(ContextFieldKind::UserId), Events::Skip);
      sink += d.ok() ? d->event_data.size() : fmt_display_engine_error(d.error()).size();
      auto v = engine.get_feature_value(name, ctx);
      sink += v.ok();
    }
  }
  volatile size_t keep = sink;
  (void)keep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view stages = kDefaultDecisionMakers;
  size_t line_end = input.find('\n');
  if (line_end != std::string_view::npos) {
    stages = input.substr(0, line_end);
    input.remove_prefix(line_end + 1);
  }
  auto members = JsonMembers::read(input);
  if (!members.ok()) return 0;
  auto loaded = load_engine(std::move(members).value(), stages);
  auto from_value = load_engine(read_json(input).value(), stages);
  if (loaded.ok() != from_value.ok()) std::abort();
  if (!loaded.ok()) {
    if (fmt_display_init_error(loaded.error()) != fmt_display_init_error(from_value.error())) {
      std::abort();
    }
  } else {
    if (loaded->errors != from_value->errors) std::abort();
    const FeatureList& a = loaded->engine.features();
    const FeatureList& b = from_value->engine.features();
    if (a.size() != b.size()) std::abort();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].metadata().name != b[i].metadata().name) std::abort();
    }
  }
  if (loaded.ok()) {
    volatile size_t keep = fmt_display_partial_load(*loaded).size();
    (void)keep;
    exercise(loaded->engine);
    return 0;
  }
  volatile size_t keep = fmt_display_init_error(loaded.error()).size();
  (void)keep;
  return 0;
}
