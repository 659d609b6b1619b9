// MODEL DDF= values spread over the fixed effects: the Intercept is skipped, missing
// values leave their effect without a value, extra values are ignored.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/inference_work.h"
#include "qor/abi/missing_value.h"

namespace {

TEST(InferenceWork, DdfValuesGoToTheEffectsAfterTheIntercept) {
  const double m = missing_value();
  struct Case {
    const char* name;
    std::vector<double> values;
    int effects;
    int skip;
    std::vector<double> expected;  // NaN: missing
  } cases[] = {
      {"with Intercept", {5, 7}, 3, 1, {m, 5, 7}},
      {"without Intercept", {5, 7}, 3, 0, {5, 7, m}},
      {"missing value skips its effect", {m, 7}, 3, 1, {m, m, 7}},
      {"values past the last effect ignored", {5, 7, 9, 11}, 3, 1, {m, 5, 7}},
      {"no values", {}, 2, 1, {m, m}},
      {"Intercept only", {5}, 1, 1, {m}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(c.effects, 123.0);
    assign_ddf_values(c.values.data(), static_cast<int>(c.values.size()), c.effects, c.skip,
                      out.data());
    for (int e = 0; e < c.effects; ++e) {
      if (std::isnan(c.expected[e]))
        EXPECT_TRUE(is_missing(out[e])) << "effect " << e;
      else
        EXPECT_EQ(out[e], c.expected[e]) << "effect " << e;
    }
  }
}

}  // namespace
