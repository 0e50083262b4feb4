// Feature conversion: one feature record read from a document (config.h)
// becomes one FeatureConfig (feature.h), an experiment or a dynamic
// configuration. The record is either consumed (`Experiment`: its texts,
// variants, expressions and value are moved out) or only read (`const
// Experiment`); the two forms give the same feature.
//
// Conversion is a function of its arguments: it may run on several threads
// at once for different records and different ExpandedGroups.
#pragma once

#include <string>

#include "config.h"
#include "override_group_expansion.h"
#include "selvex/feature.h"
#include "selvex/result.h"

namespace selvex {

// The identity of the feature: id, name, enabled, version and owner.
template <typename Record>
FeatureMetadata metadata_from_raw(Record& record);

// The record as a dynamic configuration with `metadata`: a present value
// decides its type by its own kind; an absent or null one takes the default
// of the declared type (null when none is declared). A value of no value type
// (an array) fails with "value [1,2] are not supported", the value written as
// compact JSON.
template <typename Record>
Result<DynamicConfig, std::string> dynamic_config_from_raw(Record& record,
                                                           FeatureMetadata metadata);

// The record as an experiment, whatever its "type", with these parents (null
// for none). Its override rules are expanded over `groups`; its own targeting
// is kept as configured. The record must have "bucket_val".
template <typename Record>
RangeVariant experiment_from_raw(Record& record, FeaturePtr holdout, FeaturePtr mutex_group,
                                 ExpandedGroups& groups);

}  // namespace selvex
