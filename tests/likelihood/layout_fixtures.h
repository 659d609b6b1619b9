// Covariance-parameter layouts for the likelihood tests, made by the set-up's own layout
// routine from statement-like requests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mme/cov_parameter_layout.h"

inline CovTermRequest term_request(std::int32_t type, std::vector<std::int32_t> columns,
                                   std::int32_t groups = 1, std::int32_t subjects = 1) {
  CovTermRequest r;
  r.cov_type = type;
  r.band = (type == kCovUn || type == kCovChol) ? kUnlimitedBand : 1;
  r.effect_columns = columns;
  for (std::size_t i = 0; i < columns.size(); ++i) r.effect_names.push_back("e" + std::to_string(i));
  r.group_count = groups;
  r.subject_count = subjects;
  return r;
}

inline CovParameterLayout layout_of(const std::vector<CovTermRequest>& terms,
                                    const RepeatedRequest* repeated = nullptr, bool noprofile = false) {
  CovParameterLayout layout;
  EXPECT_EQ(lay_out_cov_parameters(terms, repeated, noprofile, false, &layout), LayoutStatus::ok);
  return layout;
}
