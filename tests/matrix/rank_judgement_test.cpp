// Rank where the columns before a dependent one are nearly dependent. After t, a column
// t + delta u makes u a combination of the two with coefficients of 1/delta: rounding reaches
// the pivot of u as about eps / delta^2 of its diagonal, far above SINGULAR='s share of it, so
// that the pivot left by rounding is kept as a column of its own or, negative, ends the
// factorization with 103. X'X drops it, in any units of its columns, in the sparse part of the
// factor and in its dense tail; equations whose fixed columns are ordered apart drop such a
// pivot rounding left negative, and still end with 103 on a clearly negative one.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "matrix_fixture.h"

namespace qor::matrix::testing {
namespace {

constexpr int kRows = 60;
constexpr double kDelta = 1e-3;

// X'X of the columns 1, t, t + delta u, u and `extra` covariates, column j times units[j] (1
// where units is shorter). u is a combination of the second and third columns.
Dense near_dependent_crossproducts(int extra, const std::vector<double>& units) {
  const int p = 4 + extra;
  uint64_t s = 11;
  auto next = [&s] { return static_cast<double>((s = s * 6364136223846793005ULL + 1442695040888963407ULL) >> 33) / 4294967296.0; };
  std::vector<DesignRow> rows;
  for (int k = 0; k < kRows; ++k) {
    const double t = 0.5 * k, u = 2.0 * next() - 1.0;
    std::vector<double> x = {1.0, t, t + kDelta * u, u};
    for (int e = 0; e < extra; ++e) x.push_back(2.0 * next() - 1.0);
    DesignRow r;
    for (int j = 0; j < p; ++j) r.entries.push_back({j, x[j] * (j < static_cast<int>(units.size()) ? units[j] : 1.0)});
    rows.push_back(r);
  }
  return mixed_model_equations(rows, p, 0, 0.0);
}

struct RankCase {
  std::string name;
  int extra;                  // 36: every column in the dense tail of the factor
  std::vector<double> units;  // of the columns
};
void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class NearDependentColumns : public MatrixTest, public ::testing::WithParamInterface<RankCase> {};

TEST_P(NearDependentColumns, CrossproductsDropTheDependentColumn) {
  const RankCase& tc = GetParam();
  const Dense xtx = near_dependent_crossproducts(tc.extra, tc.units);
  MatrixObject* m = load_sparse(xtx, -1);
  ASSERT_EQ(m->methods->mx_factor(m, 0), 0);
  EXPECT_EQ(m->rank, 3 + tc.extra);
  std::vector<uint8_t> dropped(static_cast<size_t>(xtx.n), 9);
  ASSERT_EQ(m->methods->mx_dropped_pivots(m, dropped.data()), 0);
  for (int j = 0; j < xtx.n; ++j) EXPECT_EQ(dropped[j], j == 3 ? 1 : 0) << "column " << j;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NearDependentColumns,
    ::testing::Values(RankCase{"sparse", 0, {}}, RankCase{"sparse_in_other_units", 0, {1e3, 1e-6, 1e-6, 1e8}},
                      RankCase{"dense_tail", 36, {}}, RankCase{"dense_tail_in_other_units", 36, {1e-3, 1e6, 1e6, 1e-8}}),
    [](const auto& info) { return info.param.name; });

struct NegativeCase {
  std::string name;
  double share;  // of its diagonal taken from the dependent column's
  int32_t code;
  int32_t rank;
};
void PrintTo(const NegativeCase& c, std::ostream* os) { *os << c.name; }

class NegativePivot : public MatrixTest, public ::testing::WithParamInterface<NegativeCase> {};

// The same X'X as equations whose four columns are ordered apart (as C's fixed columns), the
// dependent column's diagonal lowered: by 1e-4 of it, a pivot within what rounding can make of
// it through 1/delta; by half of it, a negative direction of C.
TEST_P(NegativePivot, WithinItsRoundingIsDroppedBeyondItFails) {
  const NegativeCase& tc = GetParam();
  Dense c = near_dependent_crossproducts(0, {});
  c(3, 3) -= tc.share * c(3, 3);
  MatrixObject* m = load_sparse(c, 4);
  EXPECT_EQ(m->methods->mx_factor(m, 0), tc.code);
  if (tc.code == 0) {
    EXPECT_EQ(m->rank, tc.rank);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NegativePivot,
                         ::testing::Values(NegativeCase{"within_rounding", 1e-4, 0, 3},
                                           NegativeCase{"clearly_negative", 0.5, 103, 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qor::matrix::testing
