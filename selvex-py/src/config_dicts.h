// A loaded feature's configuration as nested Python dicts, lists and
// scalars: the value of PySelvex.get_experiment.
//
// Records become dicts of their fields in declaration order; an absent
// optional field is None; a choice that carries data (a targeting node, a
// parent) is a one-key dict named after its kind; a value type is its
// capitalised name ("Boolean" ... "Null"); configured JSON values go through
// the writer of values into Python objects (integers stay int). Variant
// bounds are written back as single-precision fractions (100 ->
// 0.10000000149011612); GT/LT/GE/LE thresholds are floats. Override rules show
// the expressions after override-group expansion; the feature's own
// targeting is shown as configured.
//
// The feature is only read. A failed dict insertion (only a lack of memory
// causes one) is returned as its display text, and everything built so far is
// dropped; a failed object creation throws InternalFailure "Python API call
// failed". Recursion follows expression nesting (bounded by the JSON reader's
// 127 levels) and the parent chain (bounded by the loader). Runs with the
// interpreter lock held.
#pragma once

#include <string>

#include "frame.h"
#include "selvex/feature.h"
#include "selvex/result.h"

namespace pyselvex {

// The twelve-key top-level dict: "id", "name", "enabled", "type", "version",
// "owner", "emit_event", "value", "value_type", "targeting", "overrides",
// "variant_set".
selvex::Result<Ref, std::string> feature_config_dict(const selvex::FeatureConfig& feature);

}  // namespace pyselvex
