#include "selvex/load.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "config.h"
#include "config_file.h"
#include "construct.h"

namespace selvex {

namespace {

struct StageWord {
  std::string_view word;
  DecisionMaker stage;
};

constexpr StageWord kStageWords[] = {
    {"darkmode", DecisionMaker::Darkmode},
    {"overrides", DecisionMaker::Overrides},
    {"targeting", DecisionMaker::Targeting},
    {"holdout", DecisionMaker::Holdout},
    {"mutex_group", DecisionMaker::MutexGroup},
    {"fractional_availability", DecisionMaker::FractionalAvailability},
    {"value", DecisionMaker::Value},
};

// The length of the UTF-8 encoding of a White_Space character starting at
// text[i], or 0 when none starts there. These are exactly the 25 code points
// with the Unicode White_Space property; neither isspace nor iswspace agrees
// with that set (U+001C..U+001F, U+0085, U+00A0, U+2007, U+202F).
size_t white_space_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) -> unsigned { return k < text.size() ? uint8_t(text[k]) : 0u; };
  unsigned b0 = byte(i);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) {
    unsigned b1 = byte(i + 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (b0 == 0xE1) {
    return (byte(i + 1) == 0x9A && byte(i + 2) == 0x80) ? 3 : 0;  // U+1680
  }
  if (b0 == 0xE2) {
    unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    if (b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    }
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
  }
  if (b0 == 0xE3) {
    return (byte(i + 1) == 0x80 && byte(i + 2) == 0x80) ? 3 : 0;  // U+3000
  }
  return 0;
}

}  // namespace

Result<std::vector<DecisionMaker>, std::string> parse_decision_makers(std::string_view text) {
  std::vector<DecisionMaker> stages;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t blank = white_space_length(text, i)) {
      i += blank;
      continue;
    }
    size_t start = i;
    // A word runs to the next White_Space character. Bytes are compared
    // as they stand (NUL included); a word that is not valid UTF-8 simply
    // matches no stage name.
    while (i < text.size() && white_space_length(text, i) == 0) ++i;
    std::string_view word = text.substr(start, i - start);
    const StageWord* match = nullptr;
    for (const StageWord& entry : kStageWords) {
      if (entry.word == word) {
        match = &entry;
        break;
      }
    }
    if (!match) return make_err("Invalid decisionmaker name: " + std::string(word));
    stages.push_back(match->stage);
  }
  return stages;
}

namespace {

// A decision runs a parent's pipeline once per holdout or mutex_group stage,
// so the parents of a member are counted with these weights; a list without
// the word counts the link once, as if it held it once.
ParentLinkCounts parent_link_counts(const std::vector<DecisionMaker>& stages) {
  ParentLinkCounts counts{0, 0};
  for (DecisionMaker stage : stages) {
    if (stage == DecisionMaker::Holdout) ++counts.holdout;
    if (stage == DecisionMaker::MutexGroup) ++counts.mutex_group;
  }
  counts.holdout = std::max<uint32_t>(counts.holdout, 1);
  counts.mutex_group = std::max<uint32_t>(counts.mutex_group, 1);
  return counts;
}

}  // namespace

std::string fmt_display_partial_load(const LoadedEngine& loaded) {
  return "Partially loaded Selvex: " + std::to_string(loaded.errors.size()) +
         " features failed to load";
}

Result<LoadedEngine, InitError> load_engine(JsonValue document, std::string_view decision_makers) {
  // The document's shape and its override groups fail the whole load.
  ReadResult<RawConfig> config = read_raw_config(std::move(document));
  if (!config) return make_err(InitError::json(std::move(config).error().message));

  // The stage words, before any member: the stage list decides how
  // parents are counted. A bad word wins over every failed member, and from
  // here on nothing else can end the load with an error of its own, so
  // ending it now gives the outcome it would have after the members, without
  // reading them.
  auto stages = parse_decision_makers(decision_makers);
  if (!stages) return make_err(InitError::invalid_decisionmaker(std::move(stages).error()));

  // Every member is read; one that fails only lands in `errors`.
  // Each member's JSON is dropped as soon as it has been read, and its
  // record converted at once, while both are still in cache; the features
  // land in a list, in ascending member order, which becomes the engine's.
  // A member that cannot be built fails alone. The engine keeps the last of
  // several features with one "name", so the one under the last member name
  // stays, in every process.
  std::map<std::string, std::string> errors;
  FeatureList features;
  {
    FeatureBuilder builder(std::move(config->override_groups), config->members.size(),
                           parent_link_counts(*stages));
    for (auto& [member, value] : config->members) {
      ReadResult<Experiment> record = read_experiment(value);
      value = JsonValue();
      if (record) {
        builder.add(std::move(member), std::move(record).value());
      } else {
        errors.emplace(std::move(member), std::move(record).error().message);
      }
    }
    config->members.clear();
    features = std::move(builder).finish(errors);
  }  // the builder's working state (the kept records among it) goes here

  return LoadedEngine{Engine(std::move(features), std::move(stages).value()), std::move(errors)};
}

Result<LoadedEngine, InitError> load_engine_file(std::string_view path,
                                                 std::string_view decision_makers,
                                                 const InterruptionHook& interrupted) {
  auto document = read_config_file(path, interrupted);
  if (!document) return make_err(std::move(document).error());
  return load_engine(std::move(document).value(), decision_makers);
}

}  // namespace selvex
