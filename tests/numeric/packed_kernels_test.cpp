// Packed kernels against naive dense products on seeded random matrices, the stated
// edge cases, the scaled norm, and the B-spline basis against the Cox-de Boor recursion.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/bspline_basis.h"
#include "numeric/cpu_dispatch.h"
#include "qor/abi/missing_value.h"
#include "numeric/packed_cholesky.h"
#include "numeric/packed_kernels.h"
#include "numeric_test_support.h"

namespace {

// Compares each packed kernel with a plain dense computation of the same quantity, or with small
// results worked out by hand. The fixture forces one CpuPath per run and resets it, so the TEST_P
// cases cover both builds separately. The last test stands outside the fixture because it has to
// switch paths itself and compare the two outputs with each other. Output arrays are often filled
// with a nonzero value first, which shows whether a kernel replaces or adds to what was there.
class PackedKernels : public ::testing::TestWithParam<CpuPath> {
 protected:
  void SetUp() override { force_cpu_path(GetParam()); }
  void TearDown() override { reset_cpu_path(); }
};

Dense transpose(const Dense& a, int m, int n) {
  Dense t(a.size());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) t[j * m + i] = a[i * n + j];
  return t;
}

TEST_P(PackedKernels, ProductsMatchDenseReference) {
  std::mt19937_64 rng(17);
  const int n = 11, k = 4;
  Dense a = gram(random_matrix(rng, n, n), n, n);
  Dense b = gram(random_matrix(rng, n, n), n, n);
  Dense l = random_matrix(rng, k, n);
  for (int q = 0; q < n; q += 3) l[1 * n + q] = 0.0;  // sparse row: zeros are skipped
  for (int q = 0; q < n; ++q) l[2 * n + q] = 0.0;      // all-zero row
  std::vector<double> pa = to_packed(a, n), pb = to_packed(b, n);
  // Base tolerance, widened below for results that sum more or larger terms.
  const double tol = 1e-11;

  Dense ab = matmul(a, b, n, n, n);
  double trace = 0.0;
  for (int i = 0; i < n; ++i) trace += ab[i * n + i];
  EXPECT_NEAR(packed_trace_product(pa.data(), pb.data(), n), trace, tol * 100);

  Dense p(n * n);
  packed_product_full(pa.data(), pb.data(), p.data(), n);
  EXPECT_LT(max_diff(p, ab), tol * 100);
  // Row 3 of A times row 5 of B equals element (3, 5) of A B because B is symmetric, so its rows
  // are also its columns.
  EXPECT_NEAR(packed_rows_dot(pa.data(), 3, pb.data(), 5, n), ab[3 * n + 5], tol * 100);

  Dense x = random_matrix(rng, n, 1);
  Dense ax = matmul(a, x, n, n, 1);
  double xax = 0.0;
  for (int i = 0; i < n; ++i) xax += x[i] * ax[i];
  // The last argument is the step through x; 1 takes consecutive elements.
  EXPECT_NEAR(packed_quadratic_form(x.data(), pa.data(), n, 1), xax, tol * 100);
  EXPECT_NEAR(packed_row_dot_strided(pa.data(), 4, x.data(), 1, n), ax[4], tol * 10);

  // L A L' and its accumulating form.
  Dense lal = matmul(matmul(l, a, k, n, n), transpose(l, k, n), k, n, k);
  // With a last argument of 0 the first call must leave no trace of the 123.
  std::vector<double> r(k * (k + 1) / 2, 123.0);
  packed_lalt_rows(l.data(), pa.data(), r.data(), k, n, 0.0);
  EXPECT_LT(max_diff(r, to_packed(lal, k)), tol * 1000);
  // The last argument scales the old contents before L A L' is added. The array already holds L A
  // L', so -0.5 leaves half of it.
  packed_lalt_rows(l.data(), pa.data(), r.data(), k, n, -0.5);
  std::vector<double> half = to_packed(lal, k);
  for (double& v : half) v *= 0.5;
  EXPECT_LT(max_diff(r, half), tol * 1000);
  // Row 2 of L is zero, so its products must be exactly 0 and not just small.
  for (int j = 0; j < k; ++j) EXPECT_EQ(r[tri(2, j)], 0.0);

  // L' A L with L m x n = (n x k here: L' is k x n).
  Dense lt = transpose(l, k, n);  // n x k
  Dense ltal = matmul(matmul(l, a, k, n, n), lt, k, n, k);  // same as L A L' for L' A L of lt
  std::vector<double> r2(k * (k + 1) / 2, 55.0), w(n);
  // This kernel takes L with n rows and k columns and forms L' A L. Passing the transpose of l
  // gives the same k x k matrix as above; w is work space of length n.
  packed_lalt(lt.data(), pa.data(), r2.data(), n, k, w.data(), 0.0);
  EXPECT_LT(max_diff(r2, to_packed(ltal, k)), tol * 1000);

  // X' A X with X as k vectors of length n, and the single-vector form.
  std::vector<double> r3(k * (k + 1) / 2, 0.0), one = {7.0};
  packed_xtax(pa.data(), n, l.data(), k, r3.data(), w.data(), 0);
  EXPECT_LT(max_diff(r3, to_packed(lal, k)), tol * 1000);
  // A last argument of 1 adds to the output, so the 7 already there must survive.
  packed_xtax(pa.data(), n, x.data(), 1, one.data(), w.data(), 1);
  EXPECT_NEAR(one[0], 7.0 + xax, tol * 100);

  // B = A B A.
  std::vector<double> sb = pb;
  Dense scratch(n * n);
  // The result replaces B in its own array, with scratch taking a full n x n intermediate, so pb
  // is copied first.
  packed_sandwich(pa.data(), sb.data(), n, scratch.data());
  EXPECT_LT(max_diff(sb, to_packed(matmul(ab, a, n, n, n), n)), 1e-8);

  std::vector<double> rr(k * (k + 1) / 2, 1.0);
  accumulate_row_crossproducts(l.data(), k, n, rr.data());
  std::vector<double> llt = to_packed(matmul(l, lt, k, n, k), k);
  // The kernel adds to rr, which started at 1 in each packed element.
  for (double& v : llt) v += 1.0;
  EXPECT_LT(max_diff(rr, llt), tol * 10);

  Dense pd(k * n);
  multiply_dense(l.data(), a.data(), pd.data(), k, n, n);
  EXPECT_LT(max_diff(pd, matmul(l, a, k, n, n)), tol * 10);
}

TEST_P(PackedKernels, StatedSmallCases) {
  // Both orders name the same stored element: 5 * 6 / 2 + 2 = 17.
  EXPECT_EQ(packed_index(2, 5), 17);
  EXPECT_EQ(packed_index(5, 2), 17);
  std::vector<double> ident = {1, 0, 1, 0, 0, 1};
  EXPECT_EQ(packed_trace_product(ident.data(), ident.data(), 3), 3.0);
  EXPECT_EQ(packed_trace_product(ident.data(), ident.data(), 0), 0.0);
  double x0 = 2.0;
  std::vector<double> a = {1, 2, 3};  // [[1, 2], [2, 3]]: with x = (2, 2): 4 + 16 + 12
  // Step 0 reads the single value x0 again for each element, so no vector is needed for a constant
  // x.
  EXPECT_EQ(packed_quadratic_form(&x0, a.data(), 2, 0), 32.0);
  std::vector<double> y(3);
  add_scalar(y.data(), a.data(), 3, 0.5);
  EXPECT_EQ(y, (std::vector<double>{1.5, 2.5, 3.5}));
  // With length 0 the pointer is not read, so null is accepted.
  EXPECT_EQ(max_abs(nullptr, 0), 0.0);
  EXPECT_EQ(max_abs_strided(nullptr, 3, 0), 0.0);
  double v[] = {1, -7, 7, 2};
  EXPECT_EQ(max_abs(v, 4), 7.0);
  // Step 2 and count 2 look at v[0] = 1 and v[2] = 7.
  EXPECT_EQ(max_abs_strided(v, 2, 2), 7.0);
}

TEST_P(PackedKernels, RankOneUpdate) {
  const double miss = missing_value();
  struct Case {
    const char* name;
    std::vector<double> x;
    double w;
    int result;
    std::vector<double> a;
  };
  // The update adds w * x[i] * x[j] and returns 1, or returns 0 and leaves the matrix as it was.
  // In the full update w = 2 and x = (1, 2) add 2, 4 and 8 to the ones, giving 3, 5 and 9. A
  // missing second element must be noticed before the first row is written, since the whole matrix
  // has to stay unchanged.
  const Case cases[] = {
      {"weight 0", {1, 2}, 0.0, 0, {1, 1, 1}},
      {"weight missing", {1, 2}, miss, 0, {1, 1, 1}},
      {"x missing", {miss, 2}, 1.0, 0, {1, 1, 1}},
      {"x special missing", {1, special_missing_value('Z')}, 1.0, 0, {1, 1, 1}},
      {"zero entry skips its row", {0, 2}, 1.0, 1, {1, 1, 5}},
      {"full update", {1, 2}, 2.0, 1, {3, 5, 9}},
  };
  for (const Case& c : cases) {
    std::vector<double> a = {1, 1, 1};
    EXPECT_EQ(packed_rank1_update(c.x.data(), 2, c.w, a.data()), c.result) << c.name;
    EXPECT_EQ(a, c.a) << c.name;
  }
}

TEST_P(PackedKernels, CholeskyRowByRowMatchesLapack) {
  std::mt19937_64 rng(23);
  const int n = 10;
  std::vector<double> a = to_packed(gram(random_matrix(rng, 15, n), 15, n), n);
  std::vector<double> ref = a;
  int info = 0;
  dpptrf_("U", &n, ref.data(), &info);
  // Row k is computed from the finished rows above it, so the rows have to be taken in ascending
  // order.
  for (int k = 0; k < n; ++k) cholesky_packed_row(k, a.data(), 0.0);
  EXPECT_LT(max_diff(a, ref), 1e-12);
  // A zero earlier pivot gives 0 in its column instead of a division by zero.
  std::vector<double> z = {0, 3, 4};
  cholesky_packed_row(1, z.data(), 0.0);
  // The element under the zero pivot becomes 0, so nothing is subtracted from the diagonal and it
  // becomes sqrt(4) = 2.
  EXPECT_EQ(z, (std::vector<double>{0, 0, 2}));
}

TEST_P(PackedKernels, ScaledNorm) {
  struct Case {
    const char* name;
    std::vector<double> x;
    int stride, n;
    double norm;
  };
  // 1e300 squared is beyond the range of double, so a plain sum of squares would give infinity
  // here. The strided case must skip the 99s. For the zeros the relative bound used below is 0, so
  // that result has to be exact.
  const Case cases[] = {
      {"3-4-5", {3, 4}, 1, 2, 5.0},
      {"zeros", {0, 0, 0}, 1, 3, 0.0},
      {"no overflow", {1e300, 1e300}, 1, 2, 1.4142135623730951e300},
      {"strided", {3, 99, 4, 99}, 2, 2, 5.0},
      {"negligible element", {1e20, 1}, 1, 2, 1e20},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(scaled_norm2(c.n, c.stride, c.x.data()), c.norm, 1e-15 * c.norm) << c.name;
}

// B-spline value of basis function j, degree d, by the Cox-de Boor recursion.
double cox_de_boor(const std::vector<double>& t, int j, int d, double x) {
  // The interval is closed on the left and open on the right, so an x on a knot belongs to one
  // interval alone.
  if (d == 0) return t[j] <= x && x < t[j + 1] ? 1.0 : 0.0;
  // A knot span of width zero contributes 0, which avoids dividing by it.
  double left = t[j + d] > t[j] ? (x - t[j]) / (t[j + d] - t[j]) * cox_de_boor(t, j, d - 1, x) : 0;
  double right = t[j + d + 1] > t[j + 1]
                     ? (t[j + d + 1] - x) / (t[j + d + 1] - t[j + 1]) * cox_de_boor(t, j + 1, d - 1, x)
                     : 0;
  return left + right;
}

TEST_P(PackedKernels, BSplineBasisMatchesCoxDeBoor) {
  const std::vector<double> t = {-3, -2, -1, 0, 1, 2.5, 3, 4, 5, 6, 7};
  const int d = 3, K = static_cast<int>(t.size());
  // The values stay in [0, 4), where the four functions that are nonzero at x have all their knots
  // inside t. At 3.999 the last of them is number 6, which needs t[10], the final knot.
  for (double x : {0.0, 0.3, 1.0, 1.7, 2.5, 2.9, 3.5, 3.999}) {
    int state = d;
    double out[4], right[3], left[3];
    EXPECT_EQ(bspline_basis(x, d, K, &state, t.data(), out, right, left), 0) << x;
    double sum = 0.0;
    for (int r = 0; r <= d; ++r) {
      sum += out[r];
      // After the call t[state - 1] <= x < t[state]. For x = 0.3 state is 4, so out[0] to out[3]
      // belong to basis functions 0 to 3.
      EXPECT_NEAR(out[r], cox_de_boor(t, state - d - 1 + r, d, x), 1e-14) << "x=" << x;
    }
    // The B-splines of one degree sum to 1 here, which checks the four values together.
    EXPECT_NEAR(sum, 1.0, 1e-14) << x;
  }
  struct Clamp {
    double x;
    int result;
    double at;
  };
  // x is clamped to t[d - 1] = -1 and t[K - d] = 5. The return value tells the side, and the
  // values must equal those at the bound itself.
  for (const Clamp& c : {Clamp{-5.0, -1, -1.0}, Clamp{9.0, 1, 5.0}}) {
    int state = d, ref_state = d;
    double out[4], ref[4], right[3], left[3];
    EXPECT_EQ(bspline_basis(c.x, d, K, &state, t.data(), out, right, left), c.result);
    bspline_basis(c.at, d, K, &ref_state, t.data(), ref, right, left);
    for (int r = 0; r <= d; ++r) EXPECT_EQ(out[r], ref[r]) << c.x;
  }
  int state = 0;
  double out[1];
  // Degree 0 has a single value and needs no work arrays, so both may be null.
  EXPECT_EQ(bspline_basis(0.5, 0, K, &state, t.data(), out, nullptr, nullptr), 0);
  EXPECT_EQ(out[0], 1.0);
  // A start below the degree would read before the first knot: it begins at d instead.
  int low = 0, from_d = d;
  double a4[4], b4[4], right[3], left[3];
  bspline_basis(-0.5, d, K, &low, t.data(), a4, right, left);
  bspline_basis(-0.5, d, K, &from_d, t.data(), b4, right, left);
  EXPECT_EQ(low, from_d);
  for (int r = 0; r <= d; ++r) EXPECT_EQ(a4[r], b4[r]);
}

TEST(PackedKernelBuilds, WideAndGenericGiveTheSameBits) {
  std::mt19937_64 rng(29);
  // Neither 37 nor 5 is a multiple of 2 or 4, so code that works in blocks of such sizes also has
  // to handle a remainder.
  const int n = 37, k = 5;
  std::vector<double> a = to_packed(gram(random_matrix(rng, n, n), n, n), n);
  std::vector<double> b = to_packed(gram(random_matrix(rng, n, n), n, n), n);
  Dense l = random_matrix(rng, k, n), x = random_matrix(rng, n, 1);
  auto run = [&](CpuPath path) {
    force_cpu_path(path);
    std::vector<double> out = {packed_trace_product(a.data(), b.data(), n),
                               packed_quadratic_form(x.data(), a.data(), n, 1),
                               scaled_norm2(n, 1, x.data())};
    std::vector<double> r(k * (k + 1) / 2), w(n);
    packed_lalt_rows(l.data(), a.data(), r.data(), k, n, 0.0);
    out.insert(out.end(), r.begin(), r.end());
    packed_xtax(a.data(), n, l.data(), k, r.data(), w.data(), 0);
    out.insert(out.end(), r.begin(), r.end());
    // Factored in a copy, because the second run needs the same a.
    std::vector<double> f = a;
    packed_cholesky(f.data(), n, nullptr, nullptr, 0, kPackedByRows, 1e-12, nullptr);
    out.insert(out.end(), f.begin(), f.end());
    reset_cpu_path();
    return out;
  };
  // Comparison with == allows no rounding difference, so any change to the order of the additions
  // has to be made in both builds.
  EXPECT_EQ(run(CpuPath::generic), run(CpuPath::wide));
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, PackedKernels,
                         ::testing::Values(CpuPath::generic, CpuPath::wide),
                         [](const auto& info) {
                           return info.param == CpuPath::wide ? "wide" : "generic";
                         });

}  // namespace
