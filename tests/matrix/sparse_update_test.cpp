// Rewrites of assembled equations as the fit makes them: the G-inverse diagonal written straight
// into C's values with state 4, dense G-inverse blocks through mx_add_block from Z'Z, and
// rebuilds after mx_set_order that reuse the symbolic analysis of an unchanged pattern (a dense
// pattern known by its row starts alone), and the finished storage of small and large builds.
#include <algorithm>
#include <map>

#include "assembly/allocated_bytes.h"
#include "matrix_fixture.h"
#include "symbolic_analysis.h"

namespace qor::matrix::testing {
namespace {

constexpr int kP = 2;  // intercept, covariate
constexpr int kQ = 6;  // a VC term of 3 levels, then one 3 x 3 unstructured block
constexpr int kN = kP + kQ;

// Data part of C: every observation hits one VC level and all three columns of the block.
Dense data_equations(double weight) {
  std::vector<DesignRow> rows;
  for (int k = 0; k < 9; ++k) {
    rows.push_back(DesignRow{{{0, weight},
                              {1, weight * (0.2 * k - 0.7)},
                              {kP + k % 3, weight},
                              {kP + 3, weight},
                              {kP + 4, weight * (0.1 * k)},
                              {kP + 5, weight * (0.05 * k * k - 0.3)}}});
  }
  return mixed_model_equations(rows, kP, kQ, 0.0);
}

// The G-inverse: VC variances for the first three random columns, a dense block for the rest.
Dense with_g_inverse(Dense c, const double vc[3], const double block[6]) {
  for (int k = 0; k < 3; ++k) c(kP + k, kP + k) += vc[k];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) {
      c(kP + 3 + i, kP + 3 + j) += block[i * (i + 1) / 2 + j];
      if (i != j) c(kP + 3 + j, kP + 3 + i) += block[i * (i + 1) / 2 + j];
    }
  }
  return c;
}

std::vector<std::pair<int, int>> g_pattern() {
  std::vector<std::pair<int, int>> p;
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) p.push_back({kP + 3 + i, kP + 3 + j});
  }
  return p;
}

// Random-random block of the data part, as Z'Z of order q.
Dense random_block(const Dense& c) {
  Dense z = Dense::zeros(kQ);
  for (int i = 0; i < kQ; ++i) {
    for (int j = 0; j < kQ; ++j) z(i, j) = c(kP + i, kP + j);
  }
  return z;
}

void expect_solution(MatrixObject* m, const Dense& c) {
  const DenseGInverse ref = dense_g_inverse(c, fixed_last_order(kN, kP), 1.110223024625157e-12);
  std::vector<double> b(kN), x(kN);
  for (int i = 0; i < kN; ++i) b[i] = 1.0 + 0.5 * i;
  ASSERT_EQ(m->methods->mx_solve(m, b.data(), x.data(), 1), 0);
  const std::vector<double> want = multiply(ref.inverse, b);
  for (int i = 0; i < kN; ++i) EXPECT_TRUE(close(x[i], want[i])) << "column " << i;
  EXPECT_EQ(m->rank, ref.rank);
  EXPECT_TRUE(close(m->log_determinant, ref.log_determinant));
}

TEST_F(MatrixTest, InPlaceUpdatesAndRebuildsReuseTheAnalysis) {
  const Dense data = data_equations(1.0);
  MatrixObject* c = load_sparse(data, kP, g_pattern());
  MatrixObject* zz = load_sparse(random_block(data), 0);
  MatrixObject* g = create_dense(3);
  const double vc[3] = {0.5, 2.0, 1.5};
  const double block[6] = {2.0, 0.3, 1.5, -0.2, 0.1, 3.0};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) ASSERT_EQ(g->methods->mx_add_element(g, j, i, block[i * (i + 1) / 2 + j], 1), 0);
  }

  // First solve: every G-inverse entry is still 0.
  expect_solution(c, data);

  // Evaluation: the VC diagonal goes straight into C, the block through mx_add_block.
  for (int k = 0; k < 3; ++k) {
    c->values[c->row_starts[kP + k]] = zz->values[zz->row_starts[k]] + vc[k];
  }
  ASSERT_EQ(c->methods->mx_add_block(c, g, zz, kP + 3, 3, host_missing()), 0);
  c->state = abi::kMatrixStateRefactor;
  expect_solution(c, with_g_inverse(data, vc, block));

  // A second evaluation with the block scaled by 2 and new variances.
  const double vc2[3] = {1.0, 1.0, 4.0};
  double block2[6];
  for (int k = 0; k < 6; ++k) block2[k] = 2.0 * block[k];
  ASSERT_EQ(g->methods->mx_scale_g(g, 2.0), 0);
  for (int k = 0; k < 3; ++k) {
    c->values[c->row_starts[kP + k]] = zz->values[zz->row_starts[k]] + vc2[k];
  }
  ASSERT_EQ(c->methods->mx_add_block(c, g, zz, kP + 3, 3, 1.0), 0);
  c->state = abi::kMatrixStateRefactor;
  expect_solution(c, with_g_inverse(data, vc2, block2));

  // A filled block contributes nothing but the base.
  ASSERT_EQ(g->methods->mx_fill(g, 0.0), 0);
  ASSERT_EQ(c->methods->mx_add_block(c, g, zz, kP + 3, 3, 1.0), 0);
  const double none[6] = {0, 0, 0, 0, 0, 0};
  expect_solution(c, with_g_inverse(data, vc2, none));

  // Rebuild with other data but the same structure: no new analysis.
  const Dense data2 = data_equations(1.7);
  ASSERT_EQ(c->methods->mx_set_order(c, kN, kN), 0);
  add_dense(c, with_g_inverse(data2, vc, block), g_pattern());
  ASSERT_EQ(c->methods->mx_finish(c, host_missing()), 0);
  expect_solution(c, with_g_inverse(data2, vc, block));
  EXPECT_EQ(qor_matrix_symbolic_analyses(c), 1);

  // A new entry after mx_finish changes the structure: analysed again on the next finish.
  ASSERT_EQ(c->methods->mx_add_element(c, kP, kP + 1, 0.25, 1), 0);
  ASSERT_EQ(c->methods->mx_finish(c, host_missing()), 0);
  Dense changed = with_g_inverse(data2, vc, block);
  changed(kP, kP + 1) += 0.25;
  changed(kP + 1, kP) += 0.25;
  expect_solution(c, changed);
  EXPECT_EQ(qor_matrix_symbolic_analyses(c), 2);
}

// The inverse diagonal of C against the dense generalized inverse.
void expect_inverse_diagonal(MatrixObject* m, const Dense& c) {
  const DenseGInverse ref = dense_g_inverse(c, fixed_last_order(kN, kP), 1.110223024625157e-12);
  std::vector<double> d(kN);
  ASSERT_EQ(m->methods->mx_inverse_diagonal(m, d.data()), 0);
  for (int i = 0; i < kN; ++i) EXPECT_TRUE(close(d[i], ref.inverse(i, i))) << "column " << i;
}

// An evaluation at the point of the one before (the same values written in place) keeps the
// factor and its selected inverse; any other values are factored again.
TEST_F(MatrixTest, SameValuesAgainKeepTheFactor) {
  const Dense data = data_equations(1.0);
  MatrixObject* c = load_sparse(data, kP, g_pattern());
  MatrixObject* zz = load_sparse(random_block(data), 0);
  const double none[6] = {0, 0, 0, 0, 0, 0};
  const double first[3] = {0.5, 2.0, 1.5}, second[3] = {1.0, 0.25, 4.0};
  auto evaluate_at = [&](const double* vc) {
    for (int k = 0; k < 3; ++k) c->values[c->row_starts[kP + k]] = zz->values[zz->row_starts[k]] + vc[k];
    c->state = abi::kMatrixStateRefactor;
  };
  evaluate_at(first);
  expect_inverse_diagonal(c, with_g_inverse(data, first, none));
  EXPECT_EQ(qor_matrix_numeric_factorizations(c), 1);
  evaluate_at(first);
  expect_solution(c, with_g_inverse(data, first, none));
  expect_inverse_diagonal(c, with_g_inverse(data, first, none));
  EXPECT_EQ(qor_matrix_numeric_factorizations(c), 1);
  evaluate_at(second);
  expect_inverse_diagonal(c, with_g_inverse(data, second, none));
  EXPECT_EQ(qor_matrix_numeric_factorizations(c), 2);
  evaluate_at(first);
  expect_inverse_diagonal(c, with_g_inverse(data, first, none));
  EXPECT_EQ(qor_matrix_numeric_factorizations(c), 3);
}

// A factor of values just finished holds no copy of them beside itself: nothing written in
// place can bring them back. Values written in place (state 4) are a point the caller may come
// back to: their factor keeps the copy, and the same values written again keep the factor. The
// two factors solve alike, bit for bit. Whole dense equations (every column in the dense tail)
// and an arrow (sparse random columns that each meet every fixed column, which form the tail).
TEST_F(MatrixTest, OnlyValuesWrittenInPlaceKeepACopyBesideTheFactor) {
  constexpr int kOrder = 240;
  struct Case {
    const char* name;
    int fixed;
    bool arrow;
  };
  for (const Case& k : {Case{"whole dense", kOrder, false}, Case{"arrow", 60, true}}) {
    SCOPED_TRACE(k.name);
    Dense a = Dense::zeros(kOrder);
    for (int i = 0; i < kOrder; ++i) {
      for (int j = 0; j <= i; ++j) {
        if (k.arrow && j >= k.fixed && i != j) continue;
        a(i, j) = a(j, i) = i == j ? 2.0 * kOrder : 1.0 / (1.0 + (i - j) % 7);
      }
    }
    MatrixObject* m = load_sparse(a, k.fixed);
    const std::vector<double> b(kOrder, 1.0);
    std::vector<double> fresh(kOrder), again(kOrder);
    const int64_t copy = int64_t{8} * m->stored_elements;
    const int64_t before = allocated_bytes();
    ASSERT_EQ(m->methods->mx_solve(m, b.data(), fresh.data(), 1), 0);
    const int64_t fresh_held = allocated_bytes() - before;
    m->state = abi::kMatrixStateRefactor;
    ASSERT_EQ(m->methods->mx_solve(m, b.data(), again.data(), 1), 0);
    const int64_t in_place_held = allocated_bytes() - before;
    EXPECT_EQ(qor_matrix_numeric_factorizations(m), 2);
    EXPECT_GE(in_place_held - fresh_held, copy) << "the finished values' factor held " << fresh_held << " bytes";
    EXPECT_EQ(fresh, again);
    m->state = abi::kMatrixStateRefactor;
    ASSERT_EQ(m->methods->mx_solve(m, b.data(), again.data(), 1), 0);
    EXPECT_EQ(qor_matrix_numeric_factorizations(m), 2);
    EXPECT_EQ(fresh, again);
    const std::vector<double> back = multiply(a, fresh);
    for (int i = 0; i < kOrder; ++i) ASSERT_TRUE(close(back[i], b[i])) << "row " << i;
  }
}

// A solve after the values were written again takes the solutions of the solve before it only
// when the factor and the right-hand sides are both those of that solve; each step below says
// whether it solves through the factor. Every solution is checked against the dense
// generalized inverse, so a kept solution handed out at another point or for another
// right-hand side fails, and a kept one must repeat the first solve's bits.
TEST_F(MatrixTest, SameRightHandSidesAtTheSameFactorKeepTheSolve) {
  const Dense data = data_equations(1.0);
  MatrixObject* c = load_sparse(data, kP, g_pattern());
  MatrixObject* zz = load_sparse(random_block(data), 0);
  const double none[6] = {0, 0, 0, 0, 0, 0};
  const double first[3] = {0.5, 2.0, 1.5}, second[3] = {1.0, 0.25, 4.0};
  std::vector<double> b(kN), b2(kN);
  for (int i = 0; i < kN; ++i) {
    b[i] = 1.0 + 0.5 * i;
    b2[i] = 2.0 - 0.25 * i * i;
  }
  std::vector<double> two(b);  // two right-hand sides, b then b2
  two.insert(two.end(), b2.begin(), b2.end());
  struct Step {
    const char* what;
    const double* vc;              // the point written, or null to leave C as the last step did
    const std::vector<double>* rhs;
    int count;
    bool solves;                   // a solve through the factor (not the kept solutions)
  };
  const Step steps[] = {
      {"first point", first, &b, 1, true},
      {"the same point again", first, &b, 1, false},
      {"the same point, another right-hand side", first, &b2, 1, true},
      {"the same point, the first right-hand side after the other", first, &b, 1, true},
      {"two right-hand sides on the factored matrix", nullptr, &two, 2, true},
      {"the same point again after them", first, &b, 1, false},
      {"another point", second, &b, 1, true},
      {"back to the first point", first, &b, 1, true},
      {"two right-hand sides at a written point", first, &two, 2, true},
      {"the two again", first, &two, 2, false},
  };
  std::vector<double> first_solution;
  const double* point = nullptr;  // the point C holds
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const double* vc = step.vc;
    if (vc != nullptr) {
      for (int k = 0; k < 3; ++k) c->values[c->row_starts[kP + k]] = zz->values[zz->row_starts[k]] + vc[k];
      c->state = abi::kMatrixStateRefactor;
    }
    const int64_t before = qor_matrix_factor_solves(c);
    std::vector<double> x(step.rhs->size(), -7.0);
    ASSERT_EQ(c->methods->mx_solve(c, step.rhs->data(), x.data(), step.count), 0);
    EXPECT_EQ(qor_matrix_factor_solves(c), before + (step.solves ? 1 : 0));
    if (vc != nullptr) point = vc;
    const DenseGInverse ref =
        dense_g_inverse(with_g_inverse(data, point, none), fixed_last_order(kN, kP), 1.110223024625157e-12);
    for (int r = 0; r < step.count; ++r) {
      const std::vector<double> rhs(step.rhs->begin() + r * kN, step.rhs->begin() + (r + 1) * kN);
      const std::vector<double> want = multiply(ref.inverse, rhs);
      for (int i = 0; i < kN; ++i) EXPECT_TRUE(close(x[r * kN + i], want[i])) << "vector " << r << " column " << i;
    }
    if (first_solution.empty()) first_solution = x;
    if (step.rhs == &b && point == first) {
      EXPECT_EQ(x, first_solution);
    }
  }
}

// The check for a kept factor reads the stored values in blocks. A change in any single entry,
// wherever it falls in the elimination order (the first, at a block's end, the last), factors
// again, and so does a stored zero written as -0; the values written back as they were keep it.
TEST_F(MatrixTest, AnySingleChangedEntryFactorsAgain) {
  constexpr int kOrder = 300;  // 599 stored entries, more than two blocks of the comparison
  Dense a = Dense::zeros(kOrder);
  for (int i = 0; i < kOrder; ++i) {
    a(i, i) = 4.0 + 0.01 * i;
    if (i + 1 < kOrder) a(i, i + 1) = a(i + 1, i) = -1.0 + 0.001 * i;
  }
  MatrixObject* m = load_sparse(a, 0, {{0, kOrder - 1}});
  const std::vector<double> b(kOrder, 1.0);
  std::vector<double> x(kOrder), first(kOrder);
  const auto solve = [&](std::vector<double>& into) {
    m->state = abi::kMatrixStateRefactor;
    ASSERT_EQ(m->methods->mx_solve(m, b.data(), into.data(), 1), 0);
  };
  solve(first);
  const std::vector<double> back = multiply(a, first);
  for (int i = 0; i < kOrder; ++i) ASSERT_TRUE(close(back[i], b[i])) << "row " << i;
  ASSERT_EQ(m->stored_elements, 2 * kOrder);
  for (int64_t k = 0; k < m->stored_elements; ++k) {
    const int64_t before = qor_matrix_numeric_factorizations(m);
    const double kept = m->values[k];
    m->values[k] = kept == 0.0 ? -0.0 : kept * 1.0625;
    solve(x);
    EXPECT_EQ(qor_matrix_numeric_factorizations(m), before + 1) << "entry " << k << " changed";
    m->values[k] = kept;
    solve(x);
    EXPECT_EQ(qor_matrix_numeric_factorizations(m), before + 2) << "entry " << k << " restored";
    solve(x);
    EXPECT_EQ(qor_matrix_numeric_factorizations(m), before + 2) << "entry " << k << " same again";
    EXPECT_EQ(x, first) << "entry " << k;
  }
}

// Storage layout after mx_finish: row starts, each row's diagonal first, stored zeros kept.
TEST_F(MatrixTest, FinishedStorageLayout) {
  MatrixObject* m = create_sparse(4);
  ASSERT_EQ(m->methods->mx_add_element(m, 1, 3, 2.0, 1), 0);
  ASSERT_EQ(m->methods->mx_add_element(m, 0, 2, 0.0, 1), 0);
  ASSERT_EQ(m->methods->mx_add_element(m, 1, 2, 1.0, 1), 0);
  ASSERT_EQ(m->methods->mx_add_element(m, 1, 1, 3.0, 1), 0);
  ASSERT_EQ(m->methods->mx_add_element(m, 1, 3, 0.5, 1), 0);
  ASSERT_EQ(m->methods->mx_finish(m, host_missing()), 0);
  const std::vector<int32_t> starts{0, 2, 5, 6, 7};
  const std::vector<uint32_t> columns{0, 2, 1, 2, 3, 2, 3};
  const std::vector<double> values{0.0, 0.0, 3.0, 1.0, 2.5, 0.0, 0.0};
  EXPECT_EQ(m->stored_elements, 7);
  EXPECT_EQ(std::vector<int32_t>(m->row_starts, m->row_starts + 5), starts);
  EXPECT_EQ(std::vector<uint32_t>(m->column_indexes, m->column_indexes + 7), columns);
  EXPECT_EQ(std::vector<double>(m->values, m->values + 7), values);
  EXPECT_EQ(m->packed_size, 10.0);
  double v = -1.0;
  ASSERT_EQ(m->methods->mx_get_element(m, 1, 3, &v), 0);
  EXPECT_EQ(v, 2.5);
  ASSERT_EQ(m->methods->mx_get_element(m, 0, 3, &v), 0);
  EXPECT_EQ(v, 0.0);
}

// Rows handed over whole: the trailing rows of one set of arrays (row starts not from 0,
// columns shifted) give the storage that adds of the same entries give, the matrix solves and
// takes further adds; rows that break the layout, too many entries or a block are refused.
TEST_F(MatrixTest, LoadedRowsActAsFinishedAdds) {
  // Rows 1..4 of order 5; as order 4 with shift 1 they are the matrix of FinishedStorageLayout
  // plus a diagonal value in each row.
  const std::vector<int64_t> starts{0, 2, 4, 7, 8, 9};
  const std::vector<uint32_t> columns{0, 3, 1, 3, 2, 3, 4, 3, 4};
  const std::vector<double> values{9.0, 9.0, 4.0, 0.0, 3.0, 1.0, 2.5, 5.0, 6.0};
  MatrixObject* loaded = create_sparse(4);
  ASSERT_EQ(loaded->methods->mx_load_rows(loaded, starts.data() + 1, columns.data(), values.data(), 1), 0);
  ASSERT_EQ(loaded->methods->mx_finish(loaded, host_missing()), 0);
  MatrixObject* added = create_sparse(4);
  for (int i = 0; i < 4; ++i) {
    for (int64_t k = starts[i + 1]; k < starts[i + 2]; ++k) {
      ASSERT_EQ(added->methods->mx_add_element(added, i, static_cast<int32_t>(columns[k]) - 1, values[k], 1), 0);
    }
  }
  ASSERT_EQ(added->methods->mx_finish(added, host_missing()), 0);
  ASSERT_EQ(loaded->stored_elements, 7);
  EXPECT_EQ(std::vector<int32_t>(loaded->row_starts, loaded->row_starts + 5),
            std::vector<int32_t>(added->row_starts, added->row_starts + 5));
  EXPECT_EQ(std::vector<uint32_t>(loaded->column_indexes, loaded->column_indexes + 7),
            std::vector<uint32_t>(added->column_indexes, added->column_indexes + 7));
  EXPECT_EQ(std::vector<double>(loaded->values, loaded->values + 7),
            std::vector<double>(added->values, added->values + 7));

  // Solves as the dense matrix; an add to a stored entry stays in place, a new one reopens.
  Dense a = Dense::zeros(4);
  for (int i = 0; i < 4; ++i) {
    for (int k = loaded->row_starts[i]; k < loaded->row_starts[i + 1]; ++k) {
      const int j = static_cast<int>(loaded->column_indexes[k]);
      a(i, j) = a(j, i) = loaded->values[k];
    }
  }
  std::vector<double> b{1.0, 2.0, 3.0, 4.0}, x(4);
  ASSERT_EQ(loaded->methods->mx_solve(loaded, b.data(), x.data(), 1), 0);
  const DenseGInverse ref = dense_g_inverse(a, fixed_last_order(4, -1), 1.110223024625157e-12);
  const std::vector<double> want = multiply(ref.inverse, b);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(close(x[i], want[i])) << i;
  ASSERT_EQ(loaded->methods->mx_add_element(loaded, 1, 3, 0.5, 1), 0);
  EXPECT_EQ(loaded->stored_elements, 7);
  ASSERT_EQ(loaded->methods->mx_add_element(loaded, 0, 1, 0.5, 1), 0);
  ASSERT_EQ(loaded->methods->mx_finish(loaded, host_missing()), 0);
  EXPECT_EQ(loaded->stored_elements, 8);
  double v = 0.0;
  ASSERT_EQ(loaded->methods->mx_get_element(loaded, 1, 3, &v), 0);
  EXPECT_EQ(v, 3.0);

  struct Refused {
    const char* what;
    std::vector<int64_t> starts;
    std::vector<uint32_t> columns;
    int32_t code;
  };
  const Refused refused[] = {
      {"row without entries", {0, 1, 1, 2}, {0, 2}, abi::kMatrixBadIndex},
      {"diagonal not first", {0, 2, 3, 4}, {1, 0, 1, 2}, abi::kMatrixBadIndex},
      {"columns not ascending", {0, 3, 4, 5}, {0, 2, 1, 1, 2}, abi::kMatrixBadIndex},
      {"repeated column", {0, 3, 4, 5}, {0, 2, 2, 1, 2}, abi::kMatrixBadIndex},
      {"column past the order", {0, 2, 3, 4}, {0, 3, 1, 2}, abi::kMatrixBadIndex},
  };
  MatrixObject* m = create_sparse(3);
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const std::vector<double> ones(r.columns.size(), 1.0);
    EXPECT_EQ(m->methods->mx_load_rows(m, r.starts.data(), r.columns.data(), ones.data(), 0), r.code);
  }
  const std::vector<int64_t> fine{0, 2, 3, 4};
  const std::vector<uint32_t> fine_columns{0, 2, 1, 2};
  const std::vector<double> ones(4, 1.0);
  qor_matrix_set_stored_element_limit(ctx_, 3);
  EXPECT_EQ(m->methods->mx_load_rows(m, fine.data(), fine_columns.data(), ones.data(), 0), abi::kMatrixTooLarge);
  qor_matrix_set_stored_element_limit(ctx_, 4);
  EXPECT_EQ(m->methods->mx_load_rows(m, fine.data(), fine_columns.data(), ones.data(), 0), 0);
  MatrixObject* block = create_dense(3);
  EXPECT_EQ(block->methods->mx_load_rows(block, fine.data(), fine_columns.data(), ones.data(), 0),
            abi::kMatrixWrongKind);
}

// A build with many distinct entries, each met several times in scattered order and with
// terms of very different sizes, so that a sum in any other order than the arrival order
// differs in its last bits. The finished storage holds exactly the arrival-order sums, also
// when an element is read back in the middle of the adds.
TEST_F(MatrixTest, LargeBuildSumsEachEntryInArrivalOrder) {
  constexpr int kOrder = 3000;
  constexpr int kDistinct = 90000;
  constexpr int kAdds = 400000;
  uint64_t state = 12345;
  auto next = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::vector<std::pair<int, int>> keys;
  for (int k = 0; k < kDistinct; ++k) {
    int i = static_cast<int>(next() % kOrder), j = static_cast<int>(next() % kOrder);
    keys.push_back({std::min(i, j), std::max(i, j)});
  }
  MatrixObject* m = create_sparse(kOrder);
  std::map<std::pair<int, int>, double> want;
  const double sizes[] = {1e16, 1.0, -1e16, 3.0e-3, 7.25};
  for (int a = 0; a < kAdds; ++a) {
    // Early adds spread over all keys; later ones come back to a few thousand of them.
    const auto& key = keys[a < kAdds / 2 ? next() % kDistinct : next() % 3000];
    const double v = sizes[next() % 5] * (1.0 + static_cast<double>(next() % 1000) / 997.0);
    ASSERT_EQ(m->methods->mx_add_element(m, key.first, key.second, v, 1), 0);
    auto [it, fresh] = want.emplace(key, v);
    if (!fresh) it->second += v;
    if (a == kAdds / 2) {
      double got = 0.0;
      ASSERT_EQ(m->methods->mx_get_element(m, key.first, key.second, &got), 0);
      EXPECT_EQ(got, it->second);
    }
  }
  for (int i = 0; i < kOrder; ++i) want.emplace(std::make_pair(i, i), 0.0);
  ASSERT_EQ(m->methods->mx_finish(m, host_missing()), 0);
  ASSERT_EQ(m->stored_elements, static_cast<int32_t>(want.size()));
  int64_t p = 0;
  bool same = true;
  for (const auto& [key, value] : want) {
    // Rows in order, each starting with its diagonal, the rest by column: the map's order.
    same = same && m->row_starts[key.first] <= p && m->column_indexes[p] == static_cast<uint32_t>(key.second) &&
           m->values[p] == value;
    ++p;
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(m->row_starts[kOrder], p);
}

struct IndexCase {
  const char* name;
  int32_t i, j;
  int32_t code;
};
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }


class ElementIndex : public MatrixTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(ElementIndex, RefusesOutsideTheUpperTriangle) {
  MatrixObject* m = create_sparse(3);
  EXPECT_EQ(m->methods->mx_add_element(m, GetParam().i, GetParam().j, 1.0, 1), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, ElementIndex,
                         ::testing::Values(IndexCase{"below_diagonal", 2, 1, 102},
                                           IndexCase{"negative_row", -1, 1, 102},
                                           IndexCase{"column_past_order", 0, 3, 102},
                                           IndexCase{"last_diagonal", 2, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows whose columns run on from their diagonals (dense blocks: many covariates, many random
// coefficients) are known by their row starts, and the analysis keeps no copy of the columns;
// a pattern with the same row lengths and one column moved is another pattern, whichever of the
// two was analysed.
TEST(SymbolicPattern, RowsThatRunFromTheirDiagonalsAreKnownByTheirStarts) {
  constexpr int32_t kOrder = 40;
  auto storage = [](int32_t moved_row) {
    SparseStorage s;
    s.order = kOrder;
    s.row_starts.push_back(0);
    for (int32_t r = 0; r < kOrder; ++r) {
      const int32_t length = std::min(kOrder - r, 1 + (r * 7) % 13);
      for (int32_t k = 0; k < length; ++k) s.column_indexes.push_back(static_cast<uint32_t>(r + k));
      // The row's last column one further on: the same length, a gap before it.
      if (r == moved_row && r + length < kOrder) ++s.column_indexes.back();
      s.row_starts.push_back(static_cast<int32_t>(s.column_indexes.size()));
    }
    s.values.assign(s.column_indexes.size(), 1.0);
    return s;
  };
  const SparseStorage runs = storage(-1);
  const SparseStorage gap = storage(3);
  ASSERT_EQ(runs.row_starts, gap.row_starts);
  ASSERT_NE(runs.column_indexes, gap.column_indexes);

  SymbolicAnalysis a;
  ASSERT_TRUE(analyze_pattern(runs, 5, a));
  EXPECT_TRUE(a.pattern_columns.empty());
  EXPECT_TRUE(pattern_matches(a, runs, 5));
  EXPECT_FALSE(pattern_matches(a, gap, 5));
  EXPECT_FALSE(pattern_matches(a, runs, 6));

  SymbolicAnalysis b;
  ASSERT_TRUE(analyze_pattern(gap, 5, b));
  EXPECT_TRUE(pattern_matches(b, gap, 5));
  EXPECT_FALSE(pattern_matches(b, runs, 5));
}

}  // namespace
}  // namespace qor::matrix::testing
