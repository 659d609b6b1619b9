// Sweep of one pivot (the host's, and the threaded sweep's two halves) and the sweep driver:
// the stated 2x2 example, undoing a sweep, inverses against LAPACK, generalized inverses and ranks of
// singular matrices, pivot choice with its margin, options, and the threaded sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "numeric/numeric_host.h"
#include "numeric/sweep_pivot.h"
#include "numeric/sweep_range.h"
#include "numeric_test_support.h"
#include "qor/host/sweep_service.h"

namespace {

using PivotSweep = void (*)(double*, int, int, char*, double*, double);

// Gives the host routine the PivotSweep signature, so that one table can drive it and the threaded
// halves through the same checks.
void host_sweep(double* a, int k, int n, char* s, double* w, double tol) {
  sweep_packed_pivot(a, k, n, s, w, tol);
}

// The threaded sweep's two halves over every row at once: the preparation, then the update.
void sweep_in_halves(double* a, int k, int n, char* s, double* w, double tol) {
  // At least one element is allocated, so row.data() stays a usable pointer even for an order of
  // 0.
  std::vector<double> row(static_cast<std::size_t>(n > 0 ? n : 1));
  // The update runs only when the preparation accepts the pivot; skipping it for a refused pivot
  // is part of what leaves the matrix as it was. row and w carry the pivot's data from the first
  // half to the second, and rows 0 to n cover the whole matrix.
  if (prepare_pivot_sweep(a, k, n, s, tol, w, row.data())) update_swept_rows(a, k, 0, n, row.data(), w);
}

struct PivotSweepCase {
  const char* name;
  PivotSweep fn;
};
const PivotSweepCase kPivotSweeps[] = {{"host service", host_sweep},
                                       {"threaded halves", sweep_in_halves}};

// The packed matrix holds (0,0), (1,0), (1,1). Sweeping index 0 gives 1/4 = 0.25, 2/4 = 0.5 and 3
// - 2*2/4 = 2. Sweeping index 1 on the pivot 2 gives 0.25 + 0.5*0.5/2 = 0.375, -0.5/2 = -0.25 and
// 1/2 = 0.5, which is the inverse of the matrix. All these values are exact in binary, so they are
// compared without a tolerance.
TEST(PivotSweep, TwoByTwoExample) {
  for (const PivotSweepCase& c : kPivotSweeps) {
    std::vector<double> a = {4, 2, 3};
    std::string status = "00";
    double work[2];
    c.fn(a.data(), 0, 2, status.data(), work, 0.0);
    EXPECT_EQ(a, (std::vector<double>{0.25, 0.5, 2})) << c.name;
    EXPECT_EQ(status, "10") << c.name;
    // The status string of the first call must be passed on: with index 0 already swept, its
    // diagonal grows by 0.125 here, whereas the unswept diagonal shrank in the first sweep.
    c.fn(a.data(), 1, 2, status.data(), work, 0.0);
    EXPECT_EQ(a, (std::vector<double>{0.375, -0.25, 0.5})) << c.name;
    EXPECT_EQ(status, "11") << c.name;
  }
}

TEST(PivotSweep, SweepingTwiceUndoesAndAnyOrderInverts) {
  std::mt19937_64 rng(31);
  const int n = 9;
  Dense a = gram(random_matrix(rng, 14, n), 14, n);
  std::vector<double> packed = to_packed(a, n);
  std::vector<double> inv = packed;
  int info = 0;
  // LAPACK's packed upper triangle by columns has the same layout as a packed lower triangle by
  // rows, with (i, j) at i(i+1)/2 + j, so the array needs no conversion. dpptri works on the
  // factor that dpptrf leaves, hence the order.
  dpptrf_("U", &n, inv.data(), &info);
  dpptri_("U", &n, inv.data(), &info);
  ASSERT_EQ(info, 0);
  // A permutation of all nine indices; sweeping each one once gives the full inverse whatever the
  // order.
  const int order[] = {4, 0, 8, 2, 6, 1, 7, 3, 5};
  for (const PivotSweepCase& c : kPivotSweeps) {
    std::vector<double> m = packed;
    std::string status(n, '0');
    std::vector<double> work(n);
    c.fn(m.data(), 3, n, status.data(), work.data(), 0.0);
    c.fn(m.data(), 6, n, status.data(), work.data(), 0.0);
    // Index 3 is undone while 6 is still swept. The sweeps are not unwound in reverse order, which
    // works because sweeps on different pivots commute.
    c.fn(m.data(), 3, n, status.data(), work.data(), 0.0);
    c.fn(m.data(), 6, n, status.data(), work.data(), 0.0);
    EXPECT_LT(max_diff(m, packed), 1e-12 * 20) << c.name;
    EXPECT_EQ(status, std::string(n, '0')) << c.name;
    for (int k : order) c.fn(m.data(), k, n, status.data(), work.data(), 0.0);
    EXPECT_LT(max_diff(m, inv), 1e-10) << c.name;
    EXPECT_EQ(status, std::string(n, '1')) << c.name;
  }
}

TEST(PivotSweep, RefusedPivotsChangeNothing) {
  for (const PivotSweepCase& c : kPivotSweeps) {
    struct Case {
      int k;
      double diag, tol;
    };
    // A diagonal equal to the tolerance is refused (0.5 against 0.5, and -0.5 against -0.5), as is
    // a negative one under tolerance 0. The last two cases use indices just outside the valid 0
    // and 1 of an order-2 matrix.
    const Case cases[] = {{0, 0.5, 0.5}, {0, -0.5, 0.0}, {0, -0.5, -0.5}, {-1, 1, 0}, {2, 1, 0}};
    for (const Case& r : cases) {
      std::vector<double> a = {r.diag, 1, 3};
      std::vector<double> before = a;
      std::string status = "00";
      double work[2];
      c.fn(a.data(), r.k, 2, status.data(), work, r.tol);
      EXPECT_EQ(a, before) << c.name << " k=" << r.k << " tol=" << r.tol;
      EXPECT_EQ(status, "00") << c.name;
    }
  }
}

// Installs the recording host around each test, so that notes from the sweep code are collected
// for checking, and removes it afterwards so that no later test inherits it.
class SweepRange : public ::testing::Test {
 protected:
  void SetUp() override { RecordingHost::install(); }
  void TearDown() override { RecordingHost::uninstall(); }
};

TEST_F(SweepRange, GeneralizedInverseAndRankLikeTheHypothesisTests) {
  std::mt19937_64 rng(5);
  struct Case {
    const char* name;
    int n, rows, duplicate_of;  // duplicate_of: column 0 repeats this column (-1 none)
    int rank;
  };
  // The expected rank follows from the shape of X: 10 rows by 6 columns give full rank 6, 4 rows
  // by 7 columns give at most 4, and 5 columns with one repeated give 4.
  const Case cases[] = {{"positive definite", 6, 10, -1, 6},
                        {"semidefinite", 7, 4, -1, 4},
                        {"exactly singular", 5, 9, 3, 4}};
  for (const Case& c : cases) {
    Dense x = random_matrix(rng, c.rows, c.n);
    if (c.duplicate_of >= 0)
      for (int r = 0; r < c.rows; ++r) x[r * c.n] = x[r * c.n + c.duplicate_of];
    Dense a = gram(x, c.rows, c.n);
    std::vector<double> g = to_packed(a, c.n);
    // Starts with each index marked as swept. Option 0 in the call below has to reset the marks,
    // otherwise there would be no candidates and the rank would be 0.
    std::string status(c.n, '1');
    std::vector<double> work(2 * c.n);
    // The 2n work elements are split in two: the first n receive the diagonal saved by option d,
    // the rest are scratch space for the sweeps.
    int rank = sweep_range(g.data(), 0, c.n - 1, c.n, status.data(), work.data(),
                           work.data() + c.n, 1e-9, nullptr, "zd0", nullptr, 0);
    EXPECT_EQ(rank, c.rank) << c.name;
    EXPECT_EQ(std::count(status.begin(), status.end(), '1'), c.rank) << c.name;
    Dense gd = to_dense(g, c.n);
    // A G A = A is the defining property of a generalized inverse, so it holds for the singular
    // cases too, where no ordinary inverse exists to compare with.
    Dense aga = matmul(matmul(a, gd, c.n, c.n, c.n), a, c.n, c.n, c.n);
    EXPECT_LT(max_diff(aga, a), 1e-9) << c.name;
    for (int k = 0; k < c.n; ++k) {
      // Option z clears the row and column of an index left unswept, so these elements are
      // compared with an exact 0 and not within a tolerance.
      if (status[k] != '0') continue;
      for (int j = 0; j < c.n; ++j) {
        EXPECT_EQ(gd[k * c.n + j], 0.0) << c.name;
      }
    }
  }
}

TEST_F(SweepRange, LogDeterminantOfAPositiveDefiniteMatrix) {
  std::mt19937_64 rng(11);
  const int n = 8;
  std::vector<double> a = to_packed(gram(random_matrix(rng, 12, n), 12, n), n);
  std::vector<double> f = a;
  int info = 0;
  dpptrf_("U", &n, f.data(), &info);
  double ref = 0.0;
  // The Cholesky factor U has A = U'U, so log det A is twice the sum of the logs of U's diagonal.
  for (int i = 0; i < n; ++i) ref += 2 * std::log(f[tri(i, i)]);
  std::string status(n, '0');
  std::vector<double> work(n);
  // A nonzero start shows that the result is overwritten: a routine that added to the old value
  // would be off by 7.
  double log_det = 7;
  EXPECT_EQ(sweep_range(a.data(), 0, n - 1, n, status.data(), nullptr, work.data(), 1e-12,
                        &log_det, nullptr, nullptr, 0), n);
  EXPECT_NEAR(log_det, ref, 1e-10);
}

TEST_F(SweepRange, PivotChoiceAndOptions) {
  std::vector<double> work(4);
  {
    // Diagonals 1 and 1 + 5e-9: within the margin, so the earlier index goes first and
    // its sweep leaves the second pivot at 1 + 5e-9 - 0.25.
    std::vector<double> a = {1, 0.5, 1 + 5e-9};
    std::string status = "00";
    double log_det = 0;
    sweep_range(a.data(), 0, 1, 2, status.data(), nullptr, work.data(), 0.0, &log_det, nullptr,
                nullptr, 0);
    EXPECT_NEAR(log_det, std::log(1.0) + std::log(0.75 + 5e-9), 1e-15);
  }
  {
    // Beyond the margin the larger diagonal is swept first.
    std::vector<double> a = {1, 0.5, 1.5};
    std::string status = "00";
    double log_det = 0;
    sweep_range(a.data(), 0, 1, 2, status.data(), nullptr, work.data(), 0.0, &log_det, nullptr,
                nullptr, 0);
    EXPECT_NEAR(log_det, std::log(1.5) + std::log(1.0 - 0.25 / 1.5), 1e-15);
  }
  {
    // e < s: nothing swept, but options 0 and d apply.
    std::vector<double> a = {2, 0, 3};
    std::string status = "11";
    double ref[2] = {0, 0};
    // With start 1 and end 0 the range is empty and the return value is 0. Option 0 still resets
    // the status and option d still copies the diagonal, 2 and 3, to ref. Option z clears nothing
    // here although both indices end up unswept, as the unchanged matrix shows.
    EXPECT_EQ(sweep_range(a.data(), 1, 0, 2, status.data(), ref, work.data(), 0.0, nullptr,
                          "z0d", nullptr, 0), 0);
    EXPECT_EQ(status, "00");
    EXPECT_EQ(ref[0], 2.0);
    EXPECT_EQ(ref[1], 3.0);
    EXPECT_EQ(a, (std::vector<double>{2, 0, 3}));
  }
  {
    // Option d with a zero diagonal: never chosen; option z zeroes its row and column.
    std::vector<double> a = {0, 1, 2, 1, 1, 3};
    std::string status = "000";
    double ref[3];
    // Eliminating indices 1 and 2 takes the first diagonal from 0 to 0 - 3/5 = -0.6, so the zeros
    // checked below come from option z and not from the arithmetic.
    EXPECT_EQ(sweep_range(a.data(), 0, 2, 3, status.data(), ref, work.data(), 1e-12, nullptr,
                          "zdf0", nullptr, 0), 2);
    EXPECT_EQ(status, "011");
    EXPECT_EQ(a[tri(0, 0)], 0.0);
    EXPECT_EQ(a[tri(1, 0)], 0.0);
    EXPECT_EQ(a[tri(2, 0)], 0.0);
  }
  {
    // All candidates already swept and no reset: nothing happens.
    std::vector<double> a = {2, 0, 3};
    std::string status = "11";
    // The return value counts the pivots swept by this call, not those marked in the status: both
    // are marked here and the result is 0.
    EXPECT_EQ(sweep_range(a.data(), 0, 1, 2, status.data(), nullptr, work.data(), 0.0, nullptr,
                          nullptr, nullptr, 0), 0);
  }
}

TEST_F(SweepRange, ThreadedRowRanges) {
  struct Case {
    int threads, n;
    std::vector<int> ends;
  };
  // Rows of a lower triangle get longer, so later ranges have fewer rows for about equal work. For
  // order 251, rows 0 to 124 hold 7875 elements, 125 to 175 hold 7701, 176 to 215 hold 7860 and
  // 216 to 250 hold 8190.
  const Case cases[] = {{4, 251, {125, 176, 216, 251}},
                        {8, 1000, {353, 499, 611, 706, 789, 864, 933, 1000}}};
  for (const Case& c : cases) {
    SweepThreads ctx;
    open_sweep_threads(c.threads, c.n, 0, false, &ctx);
    ASSERT_FALSE(ctx.serial);
    ASSERT_EQ(ctx.item_count, c.threads);
    int start = 0;
    for (int i = 0; i < c.threads; ++i) {
      // Each range must begin where the previous one ended; a gap would leave rows without an
      // update and an overlap would update them twice.
      EXPECT_EQ(ctx.items[i].first, start);
      EXPECT_EQ(ctx.items[i].end, c.ends[i]);
      start = ctx.items[i].end;
    }
    close_sweep_threads(&ctx);
  }
  SweepThreads serial;
  // Order 249 stays serial although eight threads are asked for, while order 251 above is split
  // with only four. The context is closed in either case.
  open_sweep_threads(8, 249, 0, false, &serial);
  EXPECT_TRUE(serial.serial);
  close_sweep_threads(&serial);
}

TEST_F(SweepRange, ThreadedSweepMatchesTheSerialSweep) {
  std::mt19937_64 rng(3);
  // Order 260 is above the 251 that is split among threads in the test before.
  const int n = 260;
  Dense x = random_matrix(rng, 200, n);  // rank 200: 60 pivots stay unswept
  std::vector<double> a = to_packed(gram(x, 200, n), n);
  std::vector<double> serial = a, threaded = a;
  std::string s1(n, '0'), s2(n, '0');
  std::vector<double> ref(n), work(n);
  int r1 = sweep_range(serial.data(), 0, n - 1, n, s1.data(), ref.data(), work.data(), 1e-9,
                       nullptr, "zd", nullptr, 0);
  // The last argument, -1 here and 0 in the call above, is the sole difference in settings. ref
  // can be shared because option d refills it from the matrix of each call.
  int r2 = sweep_range(threaded.data(), 0, n - 1, n, s2.data(), ref.data(), work.data(), 1e-9,
                       nullptr, "zd", nullptr, -1);
  EXPECT_EQ(r1, 200);
  EXPECT_EQ(r2, r1);
  // The status strings must agree exactly, so both runs pick the same 200 pivots; the matrix
  // elements may differ by rounding.
  EXPECT_EQ(s1, s2);
  EXPECT_LT(max_diff(serial, threaded), 1e-9);
}

TEST_F(SweepRange, InvalidPivotOfTheThreadedSweepIsANote) {
  SweepThreads ctx;
  open_sweep_threads(2, 4, 0, true, &ctx);
  std::vector<double> a(10, 1.0), before = a;
  std::string status = "0000";
  // The valid indices of an order-4 matrix are 0 to 3. An index of 4 leaves one note and an
  // untouched matrix, and the call returns normally.
  sweep(a.data(), 4, status.data(), 0.0, &ctx);
  close_sweep_threads(&ctx);
  EXPECT_EQ(a, before);
  ASSERT_EQ(RecordingHost::notes.size(), 1u);
  EXPECT_EQ(RecordingHost::notes[0], "sweep: invalid k: 4");
}

}  // namespace
