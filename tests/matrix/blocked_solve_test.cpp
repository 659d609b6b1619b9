// Many right-hand sides through a factor held mostly in wide supernodes go in blocks over the
// supernodes' panels (blocked_solve.h). On a dense matrix and on equations of cliques (each
// record in one column of every statement, the columns of one cell a clique) with a fixed column
// aliased with the intercept, the blocked solutions must be those of the dense generalized
// inverse, those of one right-hand side at a time (the column-by-column solve) to rounding, and
// exactly 0 at the dropped pivot, also where every column of the cliques counts as dense to
// the ordering. A factor of crossed factors, sparse, keeps the
// column-by-column solve: its solutions with many right-hand sides keep the bits of each alone.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "matrix_body.h"
#include "matrix_fixture.h"

namespace qor::matrix::testing {
namespace {

constexpr double kTolerance = 1.110223024625157e-12;
// Two blocks of right-hand sides, the second one short.
constexpr int kRightHandSides = kBlockedSolveWidth + 9;

// Fixed columns: intercept, a two-level class effect (aliased with the intercept: one of its
// three columns is dropped) and a covariate.
constexpr int kFixed = 4;
void add_fixed(DesignRow& row, int record) {
  row.entries.push_back({0, 1.0});
  row.entries.push_back({1 + record % 2, 1.0});
  row.entries.push_back({3, std::sin(0.7 * record) + 0.1 * (record % 5)});
}

// Records that each see every random column with its own weight: C is dense.
Dense dense_equations() {
  constexpr int kRandom = 110, kRecords = 160;
  std::vector<DesignRow> rows;
  for (int k = 0; k < kRecords; ++k) {
    DesignRow r;
    add_fixed(r, k);
    for (int j = 0; j < kRandom; ++j) r.entries.push_back({kFixed + j, std::cos(0.37 * k * (j + 1) + 0.11 * j)});
    rows.push_back(r);
  }
  return mixed_model_equations(rows, kFixed, kRandom, 0.8);
}

// `statements` random statements over the same `cells` levels, each record in one level of
// each: the levels of one cell across the statements form a clique, tied to the others only
// through the fixed columns.
Dense clique_equations(int statements, int cells, int records) {
  std::vector<DesignRow> rows;
  for (int k = 0; k < records; ++k) {
    DesignRow r;
    add_fixed(r, k);
    const int cell = (k * 3) % cells;
    for (int s = 0; s < statements; ++s) r.entries.push_back({kFixed + s * cells + cell, 1.0});
    rows.push_back(r);
  }
  return mixed_model_equations(rows, kFixed, statements * cells, 0.35);
}

// Two crossed factors over many records: a sparse factor with a small dense tail.
Dense crossed_equations() {
  constexpr int kA = 300, kB = 40, kRecords = 1500;
  std::vector<DesignRow> rows;
  for (int k = 0; k < kRecords; ++k) {
    DesignRow r;
    add_fixed(r, k);
    r.entries.push_back({kFixed + (k * 7) % kA, 1.0});
    r.entries.push_back({kFixed + kA + (k * 11) % kB, 1.0});
    rows.push_back(r);
  }
  return mixed_model_equations(rows, kFixed, kA + kB, 0.5);
}

struct BlockedCase {
  std::string name;
  Dense c;
  bool blocked;  // whether the many right-hand sides take the blocked solve
};
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

std::vector<BlockedCase> blocked_cases() {
  return {
      {"Dense", dense_equations(), true},
      {"Cliques", clique_equations(48, 5, 60), true},
      // Every level meets more others (69) than the ordering's dense cut-off (4 sqrt(280)): the
      // ordering must still gather each clique's columns, or no supernode is wide.
      {"CliquesAllDense", clique_equations(70, 4, 60), true},
      {"CrossedSparse", crossed_equations(), false},
  };
}

std::vector<double> right_hand_sides(int n) {
  std::vector<double> rhs(static_cast<size_t>(kRightHandSides) * n);
  for (int r = 0; r < kRightHandSides; ++r) {
    for (int i = 0; i < n; ++i) {
      // Some unit vectors among them: most of their entries zero.
      rhs[static_cast<size_t>(r) * n + i] =
          r % 5 == 2 ? (i == (r * 13) % n ? 1.0 : 0.0) : std::cos(0.3 * r + 1.7 * i) + 0.2 * (i % 3);
    }
  }
  return rhs;
}

class BlockedSolve : public MatrixTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedSolve, AgreesWithDenseInverseAndSingleSolves) {
  const BlockedCase& tc = GetParam();
  const int n = tc.c.n;
  MatrixObject* m = load_sparse(tc.c, kFixed);
  const std::vector<double> rhs = right_hand_sides(n);
  std::vector<double> together(rhs.size(), -7.0);
  ASSERT_EQ(m->methods->mx_solve(m, rhs.data(), together.data(), kRightHandSides), 0);
  MatrixBody* body = body_of(m);
  EXPECT_EQ(blocked_solve_fits(body->symbolic, body->factor, kRightHandSides, body->blocked), tc.blocked);

  std::vector<double> alone(rhs.size());
  for (int r = 0; r < kRightHandSides; ++r) {
    ASSERT_EQ(m->methods->mx_solve(m, rhs.data() + static_cast<size_t>(r) * n, alone.data() + static_cast<size_t>(r) * n,
                                   1),
              0);
  }
  const DenseGInverse ref = dense_g_inverse(tc.c, fixed_last_order(n, kFixed), kTolerance);
  ASSERT_EQ(ref.rank, n - 1);  // the class effect's dependent column
  for (int r = 0; r < kRightHandSides; ++r) {
    SCOPED_TRACE("right-hand side " + std::to_string(r));
    const std::vector<double> b(rhs.begin() + static_cast<ptrdiff_t>(r) * n, rhs.begin() + static_cast<ptrdiff_t>(r + 1) * n);
    const std::vector<double> want = multiply(ref.inverse, b);
    double size = 1.0;
    for (const double v : want) size = std::max(size, std::fabs(v));
    for (int i = 0; i < n; ++i) {
      const double got = together[static_cast<size_t>(r) * n + i];
      const double single = alone[static_cast<size_t>(r) * n + i];
      if (!ref.kept[i]) {
        ASSERT_EQ(got, 0.0) << "dropped column " << i;
        continue;
      }
      ASSERT_NEAR(got, want[i], 1e-9 * size) << "column " << i;
      if (tc.blocked) {
        ASSERT_NEAR(got, single, 1e-10 * size) << "column " << i;
      } else {
        ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(single)) << "column " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedSolve, ::testing::ValuesIn(blocked_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qor::matrix::testing
