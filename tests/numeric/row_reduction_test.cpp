// Gram-Schmidt QR against LAPACK dgeqrf and dense products; hypothesis-row reduction:
// elimination edge cases, orthogonality of the projected rows, the threaded projection
// giving the serial result at 300, 1000 and 1003 rows, and the fallback without a pool.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/gram_schmidt_qr.h"
#include "numeric/hypothesis_rows.h"
#include "numeric_test_support.h"

namespace {

// Tests two ways of making rows or columns independent of each other: the QR factorization of a
// matrix and the reduction of hypothesis rows. r_at reads R, whose upper triangle is packed by
// columns, for i <= j. The hypothesis tests describe their matrix through TestDesign, whose
// callbacks lead build_hypothesis_rows back to the test's own vectors, so the results are read
// from there after the call. The projection tests also install RecordingHost, which supplies the
// thread pool and counts loads and messages.
double r_at(const std::vector<double>& r, int i, int j) { return r[j * (j + 1) / 2 + i]; }

TEST(GramSchmidtQr, MatchesLapackAndReconstructsX) {
  std::mt19937_64 rng(41);
  const int m = 30, k = 8;
  Dense x = random_matrix(rng, m, k);
  std::vector<double> q(m * k), r(k * (k + 1) / 2);
  // The return value is the number of dropped columns, 0 for a random matrix of full rank.
  EXPECT_EQ(gram_schmidt_qr(m, k, x.data(), q.data(), r.data()), 0);
  // LAPACK works column-major: copy X by columns.
  std::vector<double> xc(m * k), tau(k), work(64 * k);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < k; ++j) xc[j * m + i] = x[i * k + j];
  int lwork = static_cast<int>(work.size()), info = 0;
  dgeqrf_(&m, &k, xc.data(), &m, tau.data(), work.data(), &lwork, &info);
  ASSERT_EQ(info, 0);
  for (int i = 0; i < k; ++i) {
    // Householder reflections can leave a negative diagonal in R, while Gram-Schmidt has column
    // norms there. Flipping the sign of row i makes the two factors comparable.
    double sign = xc[i * m + i] < 0 ? -1.0 : 1.0;
    for (int j = i; j < k; ++j)
      EXPECT_NEAR(r_at(r, i, j), sign * xc[j * m + i], 1e-12) << i << "," << j;
  }
  // The columns of Q must be orthonormal: Q'Q = I.
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) {
      double s = 0.0;
      for (int i = 0; i < m; ++i) s += q[i * k + a] * q[i * k + b];
      EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-13);
    }
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < k; ++j) {
      double s = 0.0;
      // R is zero below the diagonal, so column j of X needs the first j + 1 columns of Q.
      for (int t = 0; t <= j; ++t) s += q[i * k + t] * r_at(r, t, j);
      EXPECT_NEAR(s, x[i * k + j], 1e-13);
    }
}

TEST(GramSchmidtQr, DroppedColumns) {
  struct Case {
    const char* name;
    int dropped_column;
    bool duplicate;  // duplicate of column 0, else zero
  };
  for (const Case& c : {Case{"duplicate column", 2, true}, Case{"zero column", 1, false}}) {
    std::mt19937_64 rng(43);
    const int m = 6, k = 4;
    Dense x = random_matrix(rng, m, k);
    for (int i = 0; i < m; ++i) x[i * k + c.dropped_column] = c.duplicate ? x[i * k] : 0.0;
    // Filled with 9 so that the zeros expected below must have been written by the routine.
    std::vector<double> q(m * k, 9.0), r(k * (k + 1) / 2, 9.0);
    EXPECT_EQ(gram_schmidt_qr(m, k, x.data(), q.data(), r.data()), 1) << c.name;
    for (int i = 0; i < m; ++i) EXPECT_EQ(q[i * k + c.dropped_column], 0.0) << c.name;
    // A dropped column has a zero column in Q and a zero row in R, so it takes no part in the
    // later columns.
    for (int j = c.dropped_column; j < k; ++j) EXPECT_EQ(r_at(r, c.dropped_column, j), 0.0);
  }
}

// A design of consecutive effects over n columns, held for the descriptor callbacks.
struct TestDesign {
  // One flag per row; a nonzero value marks the row as active.
  std::vector<std::int32_t> flags;
  std::vector<std::vector<double>> storage;
  // Pointers into storage, so the reduction changes the test's rows in place. Resizing a row of
  // storage would break them.
  std::vector<double*> rows;
  std::vector<int> first, count;
  std::vector<HypothesisEffectEntry> entries;
  std::vector<int> exempt;  // relation 1 for these effects
  double tol = 1e-9;
  int no_intercept = 0;
  HypothesisBuilderDescriptor d{};

  static TestDesign* of(HypothesisBuilderDescriptor* d) {
    return static_cast<TestDesign*>(d->owner);
  }
  // The sizes give the number of rows of each effect, which follow one another: {1, 1, 1} starts
  // them at rows 0, 1 and 2. The sizes have to add up to the number of rows.
  TestDesign(std::vector<std::vector<double>> r, std::vector<int> sizes) : storage(std::move(r)) {
    int n = static_cast<int>(storage.size());
    flags.assign(n, 1);
    for (auto& row : storage) rows.push_back(row.data());
    int c = 0;
    for (int s : sizes) {
      first.push_back(c);
      count.push_back(s);
      c += s;
    }
    for (std::size_t e = 0; e < sizes.size(); ++e)
      entries.push_back({[](const HypothesisEffectEntry* en, int which) {
                           auto* self = static_cast<const std::pair<TestDesign*, int>*>(en->effect);
                           return which == 1 ? self->first->first[self->second]
                                             : which == 0 ? self->first->count[self->second] : 0;
                         },
                         nullptr});
    // Sized in one step before any address is taken, since the entries keep pointers to these
    // elements and growing the vector would move them.
    refs.resize(sizes.size());
    for (std::size_t e = 0; e < sizes.size(); ++e) {
      refs[e] = {this, static_cast<int>(e)};
      entries[e].effect = &refs[e];
    }
    d.row_flags = [](HypothesisBuilderDescriptor* d) { return of(d)->flags.data(); };
    d.tolerance = [](HypothesisBuilderDescriptor* d) { return of(d)->tol; };
    // The callbacks capture nothing and find the design through this pointer. A copied or moved
    // TestDesign still holds the old address, so the reduction has to run on the object that was
    // constructed.
    d.owner = this;
    d.rows = rows.data();
    d.effects = entries.data();
    d.design_count = [](HypothesisBuilderDescriptor* d, int which) {
      return which == 1 ? static_cast<int>(of(d)->rows.size())
                        : which == 0 ? static_cast<int>(of(d)->first.size()) : 0;
    };
    d.design_flag = [](HypothesisBuilderDescriptor* d, int which) {
      return which == 2 ? of(d)->no_intercept : 0;
    };
    d.relation = [](HypothesisBuilderDescriptor* d, int k, int) {
      for (int e : of(d)->exempt)
        if (e == k) return 1;
      return 999;
    };
  }
  std::vector<std::pair<TestDesign*, int>> refs;
};

TEST(HypothesisRows, EliminationEdgeCases) {
  {
    TestDesign t({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 1, 1});
    auto before = t.storage;
    // Mode 2 must leave both the rows and the flags untouched; the last argument is the index of
    // the tested effect.
    build_hypothesis_rows(2, &t.d, 2);
    EXPECT_EQ(t.storage, before);
    EXPECT_EQ(t.flags, (std::vector<std::int32_t>{1, 1, 1}));
  }
  {
    // Effect 1's column has no active entry above tol: nothing changes for it; the tested
    // effect keeps its row; a row of tiny values ends inactive.
    TestDesign t({{1, 0, 0}, {0, 1e-12, 0}, {0, 0, 2}}, {1, 1, 1});
    build_hypothesis_rows(0, &t.d, 2);
    EXPECT_EQ(t.flags, (std::vector<std::int32_t>{0, 0, 1}));
    // 1e-12 is below the tolerance of 1e-9, so it is not taken as a pivot and the row is not
    // scaled up to 1.
    EXPECT_EQ(t.storage[1], (std::vector<double>{0, 1e-12, 0}));
  }
  {
    // A pivot of exactly 1 is not rescaled (its 1e-300 stays); 1 + 1e-15 is.
    TestDesign t({{1, 0, 0}, {1e-300, 1, 3}, {0, 0, 1}}, {1, 1, 1});
    build_hypothesis_rows(0, &t.d, 2);
    EXPECT_EQ(t.storage[1][0], 1e-300);
    TestDesign u({{1, 0, 0}, {0, 1 + 1e-15, 3}, {0, 0, 1}}, {1, 1, 1});
    build_hypothesis_rows(0, &u.d, 2);
    // The row is multiplied by the reciprocal of its pivot. Dividing 3 by the pivot could round
    // differently, and the comparison is exact.
    EXPECT_EQ(u.storage[1][2], 3.0 * (1.0 / (1 + 1e-15)));
  }
  {
    // The tested effect's inactive row is replaced by an elimination row from outside.
    TestDesign t({{1, 0, 0}, {0, 1, 1}, {0, 0, 0}}, {1, 1, 1});
    t.exempt = {1};
    // Marks the zero row of the tested effect as inactive, which makes its place free for the row
    // of effect 1.
    t.flags[2] = 0;
    build_hypothesis_rows(0, &t.d, 2);
    EXPECT_EQ(t.flags, (std::vector<std::int32_t>{0, 0, 1}));
    EXPECT_EQ(t.storage[2], (std::vector<double>{0, 1, 1}));
  }
}

// Rows of a random n x n matrix with three effects; returns the design after modes 0, 3.
TestDesign reduce_random(int n, ProjectionThreads* threads, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Dense x = random_matrix(rng, n, n);
  std::vector<std::vector<double>> rows(n);
  for (int i = 0; i < n; ++i) rows[i].assign(x.begin() + i * n, x.begin() + (i + 1) * n);
  // With n = 40 the effects get 1, 13, 10 and 16 rows, so the tested effect 2 covers rows 14 to
  // 23.
  int a = n / 3, b = n / 4;
  TestDesign t(std::move(rows), {1, a, b, n - 1 - a - b});
  // Null selects the serial projection. The reduction runs before the return, while d.owner still
  // points at this object.
  t.d.threads = threads;
  build_hypothesis_rows(3, &t.d, 2);
  return t;
}

class HypothesisProjection : public ::testing::Test {
 protected:
  // The host must be in place before a reduction with threads, since load_pool and the event
  // functions reach the numeric code through it.
  void SetUp() override { RecordingHost::install(); }
  void TearDown() override { RecordingHost::uninstall(); }
};

TEST_F(HypothesisProjection, ProjectedRowsAreOrthogonalToEveryPivot) {
  const int n = 40;
  TestDesign t = reduce_random(n, nullptr, 77);
  int j0 = t.first[2], j1 = j0 + t.count[2];
  for (int l = j0; l < j1; ++l) {
    ASSERT_TRUE(t.flags[l]);
    for (int k = 0; k < n; ++k) {
      // Rows of the tested effect need not be orthogonal to each other, so they are left out.
      if (k >= j0 && k < j1) continue;
      double g = 0.0, e = 0.0;
      for (int i = 0; i < n; ++i) {
        g += t.rows[k][i] * t.rows[l][i];
        e += t.rows[k][i] * t.rows[k][i];
      }
      // Dividing by the length of row k keeps the bound independent of how that row is scaled.
      EXPECT_LT(std::fabs(g) / std::sqrt(e), 1e-10) << "row " << l << " vs pivot " << k;
    }
  }
}

TEST_F(HypothesisProjection, ThreadedGivesTheSerialResult) {
  for (int n : {300, 1000, 1003}) {
    // n also serves as the seed, so the serial and the threaded run start from the same matrix.
    TestDesign serial = reduce_random(n, nullptr, n);
    ProjectionThreads pt{};
    pt.thread_count = 8;
    pt.row_threshold = 300;
    TestDesign threaded = reduce_random(n, &pt, n);
    EXPECT_EQ(threaded.flags, serial.flags) << n;
    double diff = 0.0;
    for (int i = 0; i < n; ++i)
      diff = std::fmax(diff, max_diff(threaded.storage[i], serial.storage[i]));
    // No tolerance: how the rows are shared among threads must not change a single rounding.
    EXPECT_EQ(diff, 0.0) << n;
    // A failed pool load issues a message, so an empty list shows that the run did not take that
    // fallback.
    EXPECT_TRUE(RecordingHost::messages.empty());
  }
}

TEST_F(HypothesisProjection, PoolOnlyFromTheRowThreshold) {
  struct Case {
    int n;
    bool force;
    int loads;
  };
  for (const Case& c : {Case{299, false, 0}, Case{300, false, 1}, Case{40, true, 1}}) {
    // Reset for each case, because install runs once per test and not once per case.
    RecordingHost::pool_loads = 0;
    ProjectionThreads pt{};
    pt.thread_count = 8;
    pt.row_threshold = 300;
    pt.force = c.force;
    reduce_random(c.n, &pt, 5);
    EXPECT_EQ(RecordingHost::pool_loads, c.loads) << "n=" << c.n;
  }
}

TEST_F(HypothesisProjection, NoPoolFallsBackToSerialWithMessage) {
  RecordingHost::fail_pool_load = true;
  ProjectionThreads pt{};
  pt.thread_count = 4;
  pt.row_threshold = 300;
  pt.force = true;
  TestDesign threaded = reduce_random(60, &pt, 9);
  TestDesign serial = reduce_random(60, nullptr, 9);
  // record_message stores catalog * 10000 + number, here 1720600. Comparing the whole vector also
  // checks that the message comes once and that the serial run adds none.
  EXPECT_EQ(RecordingHost::messages, (std::vector<int>{172 * 10000 + 600}));
  EXPECT_EQ(threaded.storage, serial.storage);
}

}  // namespace
