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

namespace {

// The member's name, taken: the document is dropped afterwards.
std::string take_name(std::pair<std::string, JsonValue>& member) { return std::move(member.first); }
std::string take_name(JsonMembers::Member& member) { return std::move(member.key); }

// Builds the engine from the override groups, already read, and the
// members, in ascending member order. `value_of(member, value, error)` puts
// the member's JSON into `value` and returns true, or returns false with the
// reader's error in `error` (which a checked document never gives).
template <typename Members, typename ValueOf>
Result<LoadedEngine, InitError> load_members(OverrideGroupMap groups, Members& members,
                                             ValueOf value_of, std::string_view decision_makers) {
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
    FeatureBuilder builder(std::move(groups), members.size(), parent_link_counts(*stages));
    JsonValue value;
    JsonError error;
    for (auto& member : members) {
      if (!value_of(member, value, error)) return make_err(InitError::json(error.to_string()));
      ReadResult<Experiment> record = read_experiment(value);
      value = JsonValue();
      if (record) {
        builder.add(take_name(member), std::move(record).value());
      } else {
        errors.emplace(take_name(member), std::move(record).error().message);
      }
    }
    members.clear();
    features = std::move(builder).finish(errors);
  }  // the builder's working state (the kept records among it) goes here

  return LoadedEngine{Engine(std::move(features), std::move(stages).value()), std::move(errors)};
}

// GCC 12 reports the JsonValue moved out of the reader's Result as "maybe
// uninitialized" (a known false positive of its variant move).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The value of a member of a checked document.
bool read_member_value(const JsonMembers& document, const JsonMembers::Member& member,
                       JsonValue& value, JsonError& error) {
  auto parsed = read_json(document.value_text(member));
  if (!parsed.ok()) {
    error = std::move(parsed).error();
    return false;
  }
  value = std::move(parsed).value();
  return true;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Result<LoadedEngine, InitError> load_engine(JsonValue document, std::string_view decision_makers) {
  // The document's shape and its override groups fail the whole load.
  ReadResult<RawConfig> config = read_raw_config(std::move(document));
  if (!config) return make_err(InitError::json(std::move(config).error().message));
  auto take_value = [](std::pair<std::string, JsonValue>& member, JsonValue& value, JsonError&) {
    value = std::move(member.second);
    return true;
  };
  return load_members(std::move(config->override_groups), config->members, take_value,
                      decision_makers);
}

Result<LoadedEngine, InitError> load_engine(JsonMembers document,
                                            std::string_view decision_makers) {
  JsonValue value;
  JsonError error;
  if (!document.is_object()) {
    // Only the whole value can say what it is instead of an object.
    if (!read_member_value(document, JsonMembers::Member{{}, 0, document.text().size()}, value,
                           error)) {
      return make_err(InitError::json(error.to_string()));
    }
    return load_engine(std::move(value), decision_makers);
  }
  // The override groups are needed before any member, and their failure
  // fails the whole load.
  std::vector<JsonMembers::Member>& members = document.members();
  OverrideGroupMap groups;
  auto found = std::lower_bound(members.begin(), members.end(), kOverrideGroupsMember,
                                [](const JsonMembers::Member& member, std::string_view key) {
                                  return std::string_view(member.key) < key;
                                });
  if (found != members.end() && found->key == kOverrideGroupsMember) {
    if (!read_member_value(document, *found, value, error)) {
      return make_err(InitError::json(error.to_string()));
    }
    auto read = read_override_groups_member(value);
    if (!read) return make_err(InitError::json(std::move(read).error().message));
    groups = std::move(read).value();
    value = JsonValue();
    members.erase(found);
  }
  auto parse_value = [&document](const JsonMembers::Member& member, JsonValue& out,
                                 JsonError& failure) {
    return read_member_value(document, member, out, failure);
  };
  return load_members(std::move(groups), members, parse_value, decision_makers);
}

Result<LoadedEngine, InitError> load_engine_file(std::string_view path,
                                                 std::string_view decision_makers,
                                                 const InterruptionHook& interrupted) {
  auto document = read_config_file(path, interrupted);
  if (!document) return make_err(std::move(document).error());
  return load_engine(std::move(document).value(), decision_makers);
}

}  // namespace selvex
