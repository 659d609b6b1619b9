// The factor's pattern and the selected inverse on all of it against a dense long-double
// elimination in the same order, for shapes from no dense tail to heavy fill: a rating design
// (students by instructors, instructors within departments) whose instructor block fills to
// nearly full, so that the dense tail holds columns the exact pattern leaves partly empty and
// their absent entries of the inverse are formed too; and equations of dense covariates alone,
// all of them the tail. Whole inverse, and the diagonal first (the same bits) with the columns
// completed after. A dense tail of some 300 columns is inverted in the one
// block the factor lends, and nothing else of its size is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "assembly/allocated_bytes.h"
#include "dense_oracle.h"
#include "ldl_factor.h"
#include "qor/host/host.h"
#include "symbolic_analysis.h"

namespace qor::matrix::testing {
namespace {

constexpr double kTolerance = 1.110223024625157e-12;

uint64_t next_random(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

// Ratings: each student rates `per_student` instructors drawn at random, each instructor
// belongs to one of `departments`; columns: intercept, two service levels (aliased with the
// intercept), a covariate, then students, instructors and departments (random, G^-1 = lambda).
// With `nested`, each student's ratings also carry a term and a week of their own (one level
// each per student, after the departments): the three columns of a student form a chain of
// the elimination tree whose last two share their rows in the dense tail.
Dense rating_equations(int students, int instructors, int departments, int per_student,
                       double lambda, uint64_t seed, bool nested = false) {
  const int p = 4;
  std::vector<DesignRow> rows;
  uint64_t s = seed;
  for (int st = 0; st < students; ++st) {
    for (int r = 0; r < per_student; ++r) {
      const int in = static_cast<int>(next_random(s) % instructors);
      const int service = static_cast<int>(next_random(s) % 2);
      const double covariate = static_cast<double>(next_random(s) % 1000) / 250.0 - 2.0;
      rows.push_back(DesignRow{{{0, 1.0},
                                {1 + service, 1.0},
                                {3, covariate},
                                {p + st, 1.0},
                                {p + students + in, 1.0},
                                {p + students + instructors + in % departments, 1.0}}});
      if (nested) {
        const int first = p + students + instructors + departments + 2 * st;
        rows.back().entries.push_back({first, 1.0});
        rows.back().entries.push_back({first + 1, 1.0});
      }
    }
  }
  return mixed_model_equations(rows, p, students + instructors + departments + (nested ? 2 * students : 0), lambda);
}

// Ratings as above of 150 instructors by 300 students, where every 20th student rates 60 of
// them: after the students the instructors fill to a dense tail of more than 128 columns, and
// those students' columns reach over a quarter of it (heavy columns, whose part of the tail
// is one blocked product).
Dense rater_equations() {
  const int p = 4, students = 300, instructors = 150, departments = 6;
  std::vector<DesignRow> rows;
  uint64_t s = 17;
  for (int st = 0; st < students; ++st) {
    const int ratings = st % 20 == 0 ? 60 : 6;
    for (int r = 0; r < ratings; ++r) {
      const int in = static_cast<int>(next_random(s) % instructors);
      const double covariate = static_cast<double>(next_random(s) % 1000) / 250.0 - 2.0;
      rows.push_back(DesignRow{{{0, 1.0},
                                {1 + r % 2, 1.0},
                                {3, covariate},
                                {p + st, 1.0},
                                {p + students + in, 1.0},
                                {p + students + instructors + in % departments, 1.0}}});
    }
  }
  return mixed_model_equations(rows, p, students + instructors + departments, 0.8);
}

// Students within schools: no column fills much, so there is no dense tail.
Dense nested_equations() {
  std::vector<DesignRow> rows;
  for (int k = 0; k < 400; ++k) {
    const int student = k % 100;
    rows.push_back(DesignRow{{{0, 1.0}, {1, 0.01 * k - 2.0}, {2 + student, 1.0}, {102 + student / 10, 1.0}}});
  }
  return mixed_model_equations(rows, 2, 110, 0.7);
}

// Two crossed factors (30 x 50 levels) and ten fixed columns: the tail is the second factor and
// the fixed columns, all but full.
Dense crossed_equations() {
  std::vector<DesignRow> rows;
  uint64_t s = 7;
  for (int k = 0; k < 600; ++k) {
    DesignRow r;
    r.entries.push_back({0, 1.0});
    r.entries.push_back({1 + k % 2, 1.0});
    for (int c = 3; c < 10; ++c) r.entries.push_back({c, static_cast<double>(next_random(s) % 1000) / 500.0 - 1.0});
    r.entries.push_back({10 + static_cast<int>(next_random(s) % 30), 1.0});
    r.entries.push_back({40 + static_cast<int>(next_random(s) % 50), 1.0});
    rows.push_back(r);
  }
  return mixed_model_equations(rows, 10, 80, 1.5);
}

// Dense covariates only: the intercept, 60 covariates and a copy of the fifth (aliased: a pivot
// dropped), over 150 records and no random factor. Every column is full, so the dense tail is
// the whole of the equations.
Dense dense_covariate_equations() {
  const int p = 62;
  std::vector<DesignRow> rows;
  uint64_t s = 23;
  for (int k = 0; k < 150; ++k) {
    DesignRow r;
    r.entries.push_back({0, 1.0});
    for (int c = 1; c < 61; ++c) r.entries.push_back({c, static_cast<double>(next_random(s) % 1000) / 250.0 - 2.0});
    r.entries.push_back({61, r.entries[5].second});
    rows.push_back(r);
  }
  return mixed_model_equations(rows, p, 0, 0.0);
}

// The upper triangle of `c` by rows, each row's diagonal first, as the assembly leaves it.
SparseStorage storage_of(const Dense& c) {
  SparseStorage s;
  s.order = c.n;
  s.row_starts.push_back(0);
  for (int i = 0; i < c.n; ++i) {
    s.column_indexes.push_back(static_cast<uint32_t>(i));
    s.values.push_back(c(i, i));
    for (int j = i + 1; j < c.n; ++j) {
      if (c(i, j) == 0.0) continue;
      s.column_indexes.push_back(static_cast<uint32_t>(j));
      s.values.push_back(c(i, j));
    }
    s.row_starts.push_back(static_cast<int32_t>(s.column_indexes.size()));
  }
  return s;
}

// P C P' eliminated in long double, dropping pivots at or below tol x |c_kk|: the pattern of L
// (by structure, as a boolean elimination), the kept pivots and Z = L^-T D^+ L^-1, all in the
// permuted order.
struct Reference {
  int n = 0;
  std::vector<uint8_t> structure;  // (i, j) of L, i > j, at i + j n
  std::vector<uint8_t> kept;
  int rank = 0;
  long double log_determinant = 0.0L;
  std::vector<long double> inverse;  // full, column-major
  long double at(int i, int j) const { return inverse[static_cast<size_t>(i) + static_cast<size_t>(j) * n]; }
};

Reference reference(const Dense& c, const std::vector<int32_t>& perm) {
  Reference r;
  const int n = r.n = c.n;
  auto idx = [n](int i, int j) { return static_cast<size_t>(i) + static_cast<size_t>(j) * n; };
  std::vector<long double> w(static_cast<size_t>(n) * n);
  r.structure.assign(static_cast<size_t>(n) * n, 0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      w[idx(i, j)] = c(perm[i], perm[j]);
      if (i > j && w[idx(i, j)] != 0.0L) r.structure[idx(i, j)] = 1;
    }
  }
  r.kept.assign(n, 0);
  std::vector<long double> pivots(n, 0.0L);
  for (int k = 0; k < n; ++k) {
    // Fill: rows of column k meet pairwise in the later columns.
    for (int j = k + 1; j < n; ++j) {
      if (!r.structure[idx(j, k)]) continue;
      for (int i = j + 1; i < n; ++i) {
        if (r.structure[idx(i, k)]) r.structure[idx(i, j)] = 1;
      }
    }
    const long double d = w[idx(k, k)];
    if (!(d > kTolerance * std::fabs(c(perm[k], perm[k])))) {
      for (int i = k + 1; i < n; ++i) w[idx(i, k)] = 0.0L;
      continue;
    }
    r.kept[k] = 1;
    ++r.rank;
    r.log_determinant += std::log(d);
    pivots[k] = d;
    for (int i = k + 1; i < n; ++i) w[idx(i, k)] /= d;
    for (int j = k + 1; j < n; ++j) {
      const long double f = w[idx(j, k)] * d;
      if (f == 0.0L) continue;
      for (int i = j; i < n; ++i) w[idx(i, j)] -= w[idx(i, k)] * f;
    }
  }
  // X = L^-1, column by column; Z = X' D^+ X.
  std::vector<long double> x(static_cast<size_t>(n) * n, 0.0L);
  for (int j = 0; j < n; ++j) {
    x[idx(j, j)] = 1.0L;
    for (int k = j; k < n; ++k) {
      const long double v = x[idx(k, j)];
      if (v == 0.0L) continue;
      for (int i = k + 1; i < n; ++i) x[idx(i, j)] -= w[idx(i, k)] * v;
    }
  }
  r.inverse.assign(static_cast<size_t>(n) * n, 0.0L);
  for (int j = 0; j < n; ++j) {
    for (int i = j; i < n; ++i) {
      long double s = 0.0L;
      for (int k = i; k < n; ++k) {
        if (r.kept[k]) s += x[idx(k, i)] * x[idx(k, j)] / pivots[k];
      }
      r.inverse[idx(i, j)] = r.inverse[idx(j, i)] = s;
    }
  }
  return r;
}

struct Shape {
  const char* name;
  Dense c;
  int fixed;
  bool tail;            // a dense tail is expected
  bool partly_empty;    // it holds columns the exact pattern leaves partly empty
  bool heavy;           // some sparse columns take their part of the tail as a blocked product
};

class SelectedInverseShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    rt_ = host_create_runtime(HostConfig{}, &error);
    ASSERT_NE(rt_, nullptr) << error;
    ASSERT_TRUE(host_set_option(rt_, "CPUCOUNT", "4", &error)) << error;
  }
  void TearDown() override { host_destroy_runtime(rt_); }
  HostRuntime* rt_ = nullptr;
};

// Every entry of the selected inverse (diagonal and the pattern of L) within 1e-10 of the
// largest element of the reference inverse.
void expect_inverse_matches(const SymbolicAnalysis& a, const LdlFactor& f, const SelectedInverse& z,
                            const Reference& ref) {
  long double largest = 0.0L;
  for (long double v : ref.inverse) largest = std::max(largest, std::fabs(v));
  const double bound = 1e-10 * static_cast<double>(largest);
  double worst = 0.0;
  for (int32_t j = 0; j < a.order; ++j) {
    worst = std::max(worst, std::fabs(z.diagonal[j] - static_cast<double>(ref.at(j, j))));
    for (int64_t p = a.factor_starts[j]; p < a.factor_starts[j + 1]; ++p) {
      const double value = selected_inverse_at(a, f, z, f.rows[p], j);
      worst = std::max(worst, std::fabs(value - static_cast<double>(ref.at(f.rows[p], j))));
    }
  }
  EXPECT_LE(worst, bound) << "largest element " << static_cast<double>(largest);
}

TEST_F(SelectedInverseShapes, PatternAndEveryEntryAgreeWithDenseElimination) {
  const Shape shapes[] = {
      {"nested_no_tail", nested_equations(), 2, false, false, false},
      {"crossed_tail", crossed_equations(), 10, true, true, false},
      {"ratings_heavy_fill", rating_equations(240, 50, 5, 6, 1.2, 11), 4, true, true, false},
      // G^-1 = 0: departments are sums of their instructors, the students' sum is the
      // intercept's column: pivots dropped inside the dense tail.
      {"ratings_semidefinite", rating_equations(240, 50, 5, 6, 0.0, 11), 4, true, true, false},
      {"ratings_medium", rating_equations(380, 90, 8, 7, 0.9, 5), 4, true, true, false},
      {"ratings_nested_chains", rating_equations(120, 50, 5, 6, 1.1, 3, true), 4, true, true, false},
      {"ratings_heavy_raters", rater_equations(), 4, true, true, true},
      {"dense_covariates_only", dense_covariate_equations(), 62, true, false, false},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const SparseStorage s = storage_of(shape.c);
    SymbolicAnalysis a;
    ASSERT_TRUE(analyze_pattern(s, shape.fixed, a));
    const int32_t n = a.order, d0 = a.dense_start;
    const Reference ref = reference(shape.c, a.perm);

    // The pattern: exact in the sparse columns, full in the tail.
    EXPECT_EQ(d0 < n, shape.tail) << "dense tail from " << d0 << " of " << n;
    if (shape.fixed == n) {
      EXPECT_EQ(d0, 0) << "full equations are all tail";
    }
    int32_t partly_empty = 0;
    for (int32_t j = 0; j < n; ++j) {
      int64_t exact = 0;
      for (int32_t i = j + 1; i < n; ++i) exact += ref.structure[static_cast<size_t>(i) + static_cast<size_t>(j) * n];
      const int64_t count = a.factor_starts[j + 1] - a.factor_starts[j];
      if (j < d0) {
        EXPECT_EQ(count, exact) << "column " << j;
      } else {
        EXPECT_EQ(count, n - 1 - j) << "column " << j;
        if (exact < n - 1 - j) ++partly_empty;
      }
    }
    EXPECT_EQ(partly_empty > 0, shape.partly_empty) << partly_empty << " partly empty tail columns";

    LdlFactor f;
    ASSERT_EQ(factor_ldl(a, s.values.data(), kTolerance, {}, f), 0);
    EXPECT_EQ(std::count_if(f.work.heavy.begin(), f.work.heavy.end(), [](int32_t h) { return h >= 0; }) > 0,
              shape.heavy);
    EXPECT_EQ(f.rank, ref.rank);
    EXPECT_NEAR(f.log_determinant, static_cast<double>(ref.log_determinant),
                1e-10 * std::max(1.0L, std::fabs(ref.log_determinant)));
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(f.dropped[k], ref.kept[k] ? 0 : 1) << "pivot " << k;
    // The sparse columns' rows are those of the exact pattern (their counts agree above).
    for (int32_t j = 0; j < d0; ++j) {
      for (int64_t p = a.factor_starts[j]; p < a.factor_starts[j + 1]; ++p) {
        ASSERT_TRUE(ref.structure[static_cast<size_t>(f.rows[p]) + static_cast<size_t>(j) * n]) << f.rows[p] << "," << j;
      }
    }

    std::vector<double> whole_diagonal;
    {
      SCOPED_TRACE("whole inverse");
      SelectedInverse z;
      lend_dense_block(f, z, true);
      invert_on_pattern(a, f, z);
      expect_inverse_matches(a, f, z, ref);
      whole_diagonal = z.diagonal;
      lend_dense_block(f, z, false);
    }
    {
      SCOPED_TRACE("diagonal, then completed");
      SelectedInverse z;
      lend_dense_block(f, z, true);
      invert_on_pattern(a, f, z, true);
      // The dense tail's diagonal alone is the whole inverse's, bit for bit.
      for (int32_t j = d0; j < n; ++j) ASSERT_EQ(z.diagonal[j], whole_diagonal[j]) << j;
      long double largest = 0.0L;
      for (long double v : ref.inverse) largest = std::max(largest, std::fabs(v));
      for (int32_t j = 0; j < n; ++j) {
        EXPECT_NEAR(z.diagonal[j], static_cast<double>(ref.at(j, j)), 1e-10 * static_cast<double>(largest)) << j;
      }
      complete_selected_inverse(a, f, z);
      expect_inverse_matches(a, f, z, ref);
    }
  }
}

TEST_F(SelectedInverseShapes, DenseTailIsInvertedInItsOneBlock) {
  // 300 dense covariates, the intercept and a copy of the first covariate (aliased: its pivot is
  // dropped), with a random factor of five levels, over 400 records: a dense tail of about 300
  // columns with sparse columns that pair through it. The inverse must agree with the dense
  // elimination, and what the selected inverse holds once made must be its sparse columns and
  // the one block of the tail, which the factor lent it: no second block, no copy of the
  // block's entries among the sparse columns'.
  const int p = 302, q = 5;
  std::vector<DesignRow> rows;
  uint64_t state = 17;
  for (int r = 0; r < 400; ++r) {
    DesignRow row;
    row.entries.push_back({0, 1.0});
    for (int j = 1; j < 301; ++j) row.entries.push_back({j, static_cast<double>(next_random(state) % 2000) / 500.0 - 2.0});
    row.entries.push_back({301, row.entries[1].second});
    row.entries.push_back({p + r % q, 1.0});
    rows.push_back(row);
  }
  const Dense c = mixed_model_equations(rows, p, q, 0.8);
  const SparseStorage s = storage_of(c);
  SymbolicAnalysis a;
  ASSERT_TRUE(analyze_pattern(s, p, a));
  const int32_t n = a.order, d0 = a.dense_start, m = n - d0;
  ASSERT_GE(m, p);
  const Reference ref = reference(c, a.perm);
  LdlFactor f;
  ASSERT_EQ(factor_ldl(a, s.values.data(), kTolerance, {}, f), 0);
  EXPECT_EQ(f.rank, ref.rank);
  EXPECT_EQ(f.rank, n - 1);
  SelectedInverse z;
  lend_dense_block(f, z, true);
  const std::int64_t before = allocated_bytes();
  invert_on_pattern(a, f, z);
  const std::int64_t held = allocated_bytes() - before;
  expect_inverse_matches(a, f, z, ref);
  const std::int64_t sparse_part = 8 * a.factor_starts[d0];
  const std::int64_t block = 8 * static_cast<std::int64_t>(m) * m;
  EXPECT_LE(held, sparse_part + 64 * n + (std::int64_t{128} << 10)) << "a block is " << block << " bytes";
}

}  // namespace
}  // namespace qor::matrix::testing
