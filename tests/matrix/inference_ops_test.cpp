// Operations of the hypothesis side: estimability of L rows against X'X and L C- L' for
// estimable rows, which does not depend on the choice of generalized inverse.
#include "matrix_fixture.h"

namespace qor::matrix::testing {
namespace {

// X'X of an intercept and a three-level CLASS effect with 2, 3 and 1 observations.
Dense one_way_crossproducts() {
  Dense a = Dense::zeros(4);
  const double counts[3] = {2, 3, 1};
  a(0, 0) = 6;
  for (int k = 0; k < 3; ++k) {
    a(0, k + 1) = a(k + 1, 0) = counts[k];
    a(k + 1, k + 1) = counts[k];
  }
  return a;
}

struct EstimableCase {
  const char* name;
  std::vector<double> l;
  int32_t flag;
};

TEST_F(MatrixTest, EstimabilityOfClassRows) {
  const std::vector<EstimableCase> cases = {
      {"level_mean", {1, 1, 0, 0}, 0},
      {"last_level_mean", {1, 0, 0, 1}, 0},
      {"difference", {0, 1, -1, 0}, 0},
      {"level_effect_alone", {0, 1, 0, 0}, 1},
      {"intercept_alone", {1, 0, 0, 0}, 1},
  };
  MatrixObject* m = load_sparse(one_way_crossproducts(), -1);
  std::vector<double> rows;
  for (const auto& c : cases) rows.insert(rows.end(), c.l.begin(), c.l.end());
  std::vector<int32_t> flags(cases.size(), -1);
  int32_t count = -1;
  ASSERT_EQ(m->methods->mx_estimability(m, rows.data(), static_cast<int32_t>(cases.size()), 1e-8,
                                        &count, flags.data(), 'A'),
            0);
  EXPECT_EQ(count, 2);
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(flags[k], cases[k].flag) << cases[k].name;
}

TEST_F(MatrixTest, LcMinusLtOfEstimableRows) {
  // Level means of a one-way layout: L C- L' = diag(1 / n_k), independent of the g-inverse.
  MatrixObject* m = load_sparse(one_way_crossproducts(), -1);
  const std::vector<double> l = {1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, -1, 0};
  std::vector<double> packed(10, -1.0);
  ASSERT_EQ(m->methods->mx_lcl(m, l.data(), packed.data(), 4, 22), 0);
  const std::vector<double> want = {1 / 2.0,  0, 1 / 3.0, 0, 0, 1.0,
                                    1 / 2.0, -1 / 3.0, 0, 1 / 2.0 + 1 / 3.0};
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_TRUE(close(packed[k], want[k], 1e-12)) << "element " << k << ": " << packed[k];
  }
}

TEST_F(MatrixTest, LcMinusLtStorageCodes) {
  // The same four rows as above; code 23 lays the lower triangle out column by column, so
  // (3, 0) = 1/2 comes fourth and (3, 1) = -1/3 seventh. Other codes are refused untouched.
  MatrixObject* m = load_sparse(one_way_crossproducts(), -1);
  const std::vector<double> l = {1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, -1, 0};
  const double s = 1 / 2.0 + 1 / 3.0;
  struct Layout {
    int32_t code;
    int32_t status;
    std::vector<double> want;
  };
  const std::vector<Layout> layouts = {
      {22, 0, {1 / 2.0, 0, 1 / 3.0, 0, 0, 1.0, 1 / 2.0, -1 / 3.0, 0, s}},
      {23, 0, {1 / 2.0, 0, 0, 1 / 2.0, 1 / 3.0, 0, -1 / 3.0, 1.0, 0, s}},
      {21, abi::kMatrixWrongKind, std::vector<double>(10, -1.0)},
      {0, abi::kMatrixWrongKind, std::vector<double>(10, -1.0)},
  };
  for (const Layout& c : layouts) {
    std::vector<double> packed(10, -1.0);
    EXPECT_EQ(m->methods->mx_lcl(m, l.data(), packed.data(), 4, c.code), c.status) << c.code;
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_TRUE(close(packed[k], c.want[k], 1e-12))
          << "code " << c.code << " element " << k << ": " << packed[k];
    }
  }
}

}  // namespace
}  // namespace qor::matrix::testing
