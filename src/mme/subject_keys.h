// Subject and group numbers of an observation for a SUBJECT= or GROUP= effect: the effect's
// level combination when it has only CLASS variables, otherwise a running number that rises
// whenever the (combination, product of continuous values) key changes from row to row.
#pragma once

#include <cmath>
#include <cstdint>

#include "design/design_description.h"

// Running number of an effect with continuous variables over the rows that reach it.
struct RunningKey {
  bool started = false;
  std::int32_t index = -1;
  double product = 0.0;
  std::int32_t number = 0;
};

// Takes the row's key; returns its running number (0 for the first row).
inline std::int32_t advance_running_key(RunningKey* key, std::int32_t index, double product,
                                        double tolerance) {
  if (!key->started) {
    key->started = true;
    key->number = 0;
  } else if (index != key->index || !(std::fabs(product - key->product) <= tolerance)) {
    ++key->number;
  }
  key->index = index;
  key->product = product;
  return key->number;
}

inline bool effect_has_continuous(const ModelEffect* effect) {
  return effect != nullptr && effect->continuous_count > 0;
}

// Level-combination count of a SUBJECT= or GROUP= effect without continuous variables:
// 1 for an effect without CLASS variables.
inline std::int32_t observed_combinations(const ModelEffect& effect) {
  return effect.class_count == 0 ? 1 : effect.combination_count;
}
