// A BY group's equations state without the set-up: sparse design records written to a live
// utility file, the matrix extension's C, X'X and Z'Z, G and R block objects for a layout,
// and the same design as dense X and Z for the oracle.
#pragma once

#include <gtest/gtest.h>
#include <qor/abi/matrix_extension.h>

#include <memory>
#include <string>
#include <vector>

#include "dense_reml_oracle.h"
#include "state/proc_state.h"
#include "host_fixture.h"
#include "mme/cov_parameter_layout.h"

// One usable observation as the data pass writes it: ascending columns (fixed first).
struct DesignRecord {
  std::vector<std::int32_t> columns;
  std::vector<double> values;
  double y = 0.0;
  double w = 1.0;
  std::int32_t level = -1;  // repeated level
};

struct DesignData {
  std::int32_t p = 0;
  std::int32_t q = 0;
  std::vector<DesignRecord> records;
};

// Records of a CSV data set: fixed columns `fixed` and random columns `random` in the codes
// of design_columns ("1", "v<k>", "c<k>"); "s<k>,<j>" is a random slope on variable j within
// the levels of variable k, laid out subject-major (intercept and slope of level 1, then 2...).
DesignData design_from_csv(const std::string& path, const std::vector<std::string>& fixed,
                           const std::vector<std::string>& random);

// X (n x p) and Z (n x q) of the records.
Dense dense_x(const DesignData& d);
Dense dense_z(const DesignData& d);
std::vector<double> responses(const DesignData& d);

class EquationFixture : public HostFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the records, creates the objects and fills the state for `layout` and `params`
  // (the whole covariance-parameter vector, copied).
  void load(const DesignData& data, const CovParameterLayout& layout, const std::vector<double>& params);

  // C as a dense symmetric matrix, read from its stored entries.
  Dense c_matrix() const;

  std::unique_ptr<ProcState> state;
  CovParameterLayout layout;
  std::vector<double> params;
  std::vector<double> rhs, rhs_rounding, solution, diagonal;
  std::vector<std::int32_t> repeated_counts;
  HostExtension* ext = nullptr;
  qor::abi::MatrixContext* ctx = nullptr;
  std::vector<qor::abi::MatrixObject*> g_blocks, r_blocks;
  SpillFiles files{};
};
