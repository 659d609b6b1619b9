// Symmetric eigen-decomposition against LAPACK dsyev on seeded matrices (values, and
// vectors up to sign), residuals and orthonormality for clusters, the sign rule, and
// the stated cases (order 1, 2x2, identity, diagonal, bad arguments).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "numeric/eigen_symmetric.h"
#include "numeric_test_support.h"

namespace {

// Both routines below fill the same layout: values in descending order, and vector j as the n
// consecutive entries starting at j * n. That shared layout lets the tests compare them index by
// index.
struct Decomposition {
  int status;
  std::vector<double> values, vectors;
};

// Works on a packed copy, so the caller's dense matrix stays intact for residual checks. The
// workspace is 9 * n doubles, and the vector array keeps at least one element so that nvec = 0
// still passes a real pointer.
Decomposition decompose(const Dense& a, int n, int nvec) {
  std::vector<double> packed = to_packed(a, n), work(9 * n);
  Decomposition r{0, std::vector<double>(n), std::vector<double>(std::max(1, nvec * n))};
  r.status = eigen_symmetric(n, packed.data(), r.values.data(), nvec, r.vectors.data(),
                             work.data());
  return r;
}

// Reference result in the same layout as decompose. dsyev overwrites its input matrix with the
// eigenvectors, so r.vectors starts as a copy of a.
Decomposition lapack_eigen(const Dense& a, int n) {
  Decomposition r{0, std::vector<double>(n), a};  // symmetric: row and column major agree
  int lwork = 64 * n, info = 0;
  std::vector<double> work(lwork);
  dsyev_("V", "U", &n, r.vectors.data(), &n, r.values.data(), work.data(), &lwork, &info);
  r.status = info;
  // Descending order; vector j in row j.
  std::vector<double> values(n), vectors(n * n);
  // dsyev returns ascending values with each vector contiguous in column-major storage, so
  // reversing whole runs of n is enough. With n = 3, j = 0 takes value 2 and entries 6 to 8.
  for (int j = 0; j < n; ++j) {
    values[j] = r.values[n - 1 - j];
    for (int i = 0; i < n; ++i) vectors[j * n + i] = r.vectors[(n - 1 - j) * n + i];
  }
  r.values = values;
  r.vectors = vectors;
  return r;
}

// Largest |A v - lambda v| and largest |V V' - I| over the decomposition.
void expect_eigen_pairs(const Dense& a, int n, const Decomposition& d, double tol,
                        const char* name) {
  for (int j = 0; j < n; ++j) {
    const double* v = &d.vectors[j * n];
    for (int i = 0; i < n; ++i) {
      double av = 0.0;
      for (int k = 0; k < n; ++k) av += a[i * n + k] * v[k];
      EXPECT_NEAR(av, d.values[j] * v[i], tol) << name << " pair " << j;
    }
    // k runs over every vector including j itself, so this checks unit length as well as
    // orthogonality. The caller must therefore have asked for all n vectors.
    for (int k = 0; k < n; ++k) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += v[i] * d.vectors[k * n + i];
      EXPECT_NEAR(s, j == k ? 1.0 : 0.0, tol) << name << " vectors " << j << "," << k;
    }
  }
}

// Eigenvectors are determined only up to sign, and this checks the choice made for the first m. A
// component sum clearly away from zero must be positive; otherwise the first component of largest
// magnitude decides.
void expect_sign_rule(const Decomposition& d, int n, int m) {
  for (int j = 0; j < m; ++j) {
    const double* v = &d.vectors[j * n];
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += v[i];
    if (std::fabs(sum) >= 1.053671212772351e-8) {
      EXPECT_GT(sum, 0.0) << "vector " << j;
    } else {
      // The margin keeps a later component of equal size from displacing an earlier one. For
      // (0.707, -0.707) the sum is 0, the first entry is picked, and the second does not exceed it
      // by the margin, so pick stays positive.
      double best = 0.0, pick = 0.0;
      for (int i = 0; i < n; ++i)
        if (std::fabs(v[i]) > best + 1.053671212772351e-8) {
          best = std::fabs(v[i]);
          pick = v[i];
        }
      EXPECT_GE(pick, 0.0) << "vector " << j;
    }
  }
}

TEST(EigenSymmetric, MatchesLapackOnRandomMatrices) {
  std::mt19937_64 rng(2026);
  struct Case {
    const char* name;
    int n;
    bool definite;
  };
  const Case cases[] = {{"spd 2", 2, true},     {"spd 5", 5, true},     {"spd 30", 30, true},
                        {"indefinite 17", 17, false}, {"indefinite 80", 80, false}};
  for (const Case& c : cases) {
    Dense a;
    if (c.definite) {
      a = gram(random_matrix(rng, c.n + 3, c.n), c.n + 3, c.n);
    } else {
      // Adding x to its transpose gives a matrix that is symmetric by construction but free to
      // have eigenvalues of both signs.
      Dense x = random_matrix(rng, c.n, c.n);
      a.assign(c.n * c.n, 0.0);
      for (int i = 0; i < c.n; ++i)
        for (int j = 0; j < c.n; ++j) a[i * c.n + j] = x[i * c.n + j] + x[j * c.n + i];
    }
    Decomposition ours = decompose(a, c.n, c.n);
    Decomposition ref = lapack_eigen(a, c.n);
    ASSERT_EQ(ref.status, 0);
    EXPECT_EQ(ours.status, 0) << c.name;
    for (int j = 0; j < c.n; ++j) {
      // The tolerance grows with the largest reference eigenvalue: if that is 99, values may
      // differ by 1e-10.
      EXPECT_NEAR(ours.values[j], ref.values[j], 1e-12 * (1 + std::fabs(ref.values[0])))
          << c.name << " value " << j;
      // Two unit vectors agree up to sign exactly when their dot product is 1 or -1, hence the
      // absolute value below. This only works where eigenvalues are distinct; for repeated ones
      // the individual vectors are not unique.
      double dot = 0.0;
      for (int i = 0; i < c.n; ++i) dot += ours.vectors[j * c.n + i] * ref.vectors[j * c.n + i];
      EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9) << c.name << " vector " << j;
    }
    // Ascending when read from the back means descending from the front, with ties allowed.
    EXPECT_TRUE(std::is_sorted(ours.values.rbegin(), ours.values.rend())) << c.name;
    expect_sign_rule(ours, c.n, c.n);
    // The comparison is exact: asking for no vectors must not change even the last bit of the
    // values.
    Decomposition values_only = decompose(a, c.n, 0);
    EXPECT_EQ(values_only.values, ours.values) << c.name;
  }
}

TEST(EigenSymmetric, SplitTridiagonalFormsAndLeadingVectors) {
  // Block-diagonal matrices split the tridiagonal form into independent submatrices.
  std::mt19937_64 rng(77);
  struct Case {
    const char* name;
    std::vector<int> blocks;
    int nvec;
  };
  // The last case asks for 3 vectors of an order 11 matrix; all 11 values are still compared, but
  // only those 3 vectors.
  const Case cases[] = {{"two blocks", {4, 5}, 9},
                        {"three blocks with a single row", {3, 1, 4}, 8},
                        {"leading three vectors only", {5, 6}, 3}};
  for (const Case& c : cases) {
    int n = 0;
    for (int b : c.blocks) n += b;
    Dense a(n * n, 0.0);
    int at = 0;
    for (int b : c.blocks) {
      Dense g = gram(random_matrix(rng, b + 2, b), b + 2, b);
      // Adding the block's offset to its diagonal shifts that block's eigenvalues by the same
      // amount and leaves its vectors unchanged. Blocks {3, 1, 4} are shifted by 0, 3 and 4.
      for (int i = 0; i < b; ++i)
        for (int j = 0; j < b; ++j) a[(at + i) * n + at + j] = g[i * b + j] + (i == j ? at : 0);
      at += b;
    }
    Decomposition ours = decompose(a, n, c.nvec);
    Decomposition ref = lapack_eigen(a, n);
    EXPECT_EQ(ours.status, 0) << c.name;
    for (int j = 0; j < n; ++j) EXPECT_NEAR(ours.values[j], ref.values[j], 1e-12 * ref.values[0]);
    for (int j = 0; j < c.nvec; ++j) {
      double dot = 0.0;
      for (int i = 0; i < n; ++i) dot += ours.vectors[j * n + i] * ref.vectors[j * n + i];
      EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9) << c.name << " vector " << j;
    }
    expect_sign_rule(ours, n, c.nvec);
  }
}

// The eigenvalue 1 occurs three times and -2 twice, so any orthonormal basis of those subspaces is
// a correct answer. The vectors are therefore judged by residual and orthonormality rather than
// against LAPACK's.
TEST(EigenSymmetric, ClusteredEigenvalues) {
  // A = Q diag(3, 1, 1, 1, -2, -2) Q' with Q from the QR of a random matrix.
  std::mt19937_64 rng(8);
  const int n = 6;
  const double diag[] = {3, 1, 1, 1, -2, -2};
  Dense x = random_matrix(rng, n, n);
  // Orthonormal Q from the columns of x by Gram-Schmidt.
  Dense q(n * n);
  for (int j = 0; j < n; ++j) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = x[i * n + j];
    // Each projection is taken from the already reduced v, not from the original column, which
    // loses less orthogonality to rounding.
    for (int k = 0; k < j; ++k) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += v[i] * q[i * n + k];
      for (int i = 0; i < n; ++i) v[i] -= s * q[i * n + k];
    }
    double nv = 0.0;
    for (double t : v) nv += t * t;
    for (int i = 0; i < n; ++i) q[i * n + j] = v[i] / std::sqrt(nv);
  }
  // The sum over k builds A from its known spectrum, so diag, already in descending order, serves
  // as the expected values.
  Dense a(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) a[i * n + j] += q[i * n + k] * diag[k] * q[j * n + k];
  Decomposition d = decompose(a, n, n);
  EXPECT_EQ(d.status, 0);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(d.values[j], diag[j], 1e-13);
  expect_eigen_pairs(a, n, d, 1e-12, "clustered");
  expect_sign_rule(d, n, n);
}

TEST(EigenSymmetric, StatedCases) {
  {
    Decomposition d = decompose({-4.5}, 1, 1);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.values[0], -4.5);
    EXPECT_EQ(d.vectors[0], 1.0);
  }
  {
    Decomposition d = decompose({2, 1, 1, 2}, 2, 2);
    EXPECT_EQ(d.status, 0);
    EXPECT_NEAR(d.values[0], 3.0, 1e-15);
    EXPECT_NEAR(d.values[1], 1.0, 1e-15);
    // The eigenvectors are (h, h) for 3 and (h, -h) for 1. The second has a zero sum, so the sign
    // rule makes its first entry the positive one.
    const double h = std::sqrt(0.5);
    EXPECT_NEAR(d.vectors[0], h, 1e-15);
    EXPECT_NEAR(d.vectors[1], h, 1e-15);
    EXPECT_NEAR(d.vectors[2], h, 1e-15);
    EXPECT_NEAR(d.vectors[3], -h, 1e-15);
  }
  {
    Decomposition d = decompose({1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 3);
    EXPECT_EQ(d.status, 0);
    // Exact equality is intended here: the identity must come through without any rounding, and
    // its vectors in row order.
    EXPECT_EQ(d.values, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(d.vectors, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  }
  {
    // The zero matrix: every row its own submatrix.
    Decomposition d = decompose(Dense(9, 0.0), 3, 3);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.values, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(d.vectors, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  }
  {
    // Diagonal: sorted descending, equal entries in row order, unit vectors with +1.
    Dense a(16, 0.0);
    const double diag[] = {2, 5, -1, 2};
    for (int i = 0; i < 4; ++i) a[i * 4 + i] = diag[i];
    Decomposition d = decompose(a, 4, 4);
    EXPECT_EQ(d.values, (std::vector<double>{5, 2, 2, -1}));
    // unit[j] is the row where vector j has its 1: value 5 comes from row 1, the two 2s from rows
    // 0 and 3 in that order, and -1 from row 2.
    const int unit[] = {1, 0, 3, 2};
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) EXPECT_EQ(d.vectors[j * 4 + i], i == unit[j] ? 1.0 : 0.0);
  }
}

TEST(EigenSymmetric, BadArguments) {
  // Sized for order 2: three packed entries, two values, two vectors of two, and 9 * 2 doubles of
  // work. Each rejected call below then differs from a valid one in a single argument.
  double a[3] = {1, 0, 1}, values[2], vectors[4], work[18];
  EXPECT_EQ(eigen_symmetric(0, a, values, 0, vectors, work), kEigenBadArguments);
  EXPECT_EQ(eigen_symmetric(2, a, values, 3, vectors, work), kEigenBadArguments);
  EXPECT_EQ(eigen_symmetric(2, a, values, -1, vectors, work), kEigenBadArguments);
  EXPECT_EQ(eigen_symmetric(2, a, values, 2, vectors, nullptr), kEigenBadArguments);
  EXPECT_EQ(eigen_symmetric(2, a, values, 2, nullptr, work), kEigenBadArguments);
  // The rejected calls must leave the first entry of the input as it was.
  EXPECT_EQ(a[0], 1.0);
  // A null vector array is accepted when no vectors are requested, unlike the call with nvec = 2
  // above.
  EXPECT_EQ(eigen_symmetric(2, a, values, 0, nullptr, work), 0);
}

// Solves one tridiagonal form by two independent methods and expects the same eigenvalues in the
// same order, within a tolerance relative to the largest.
TEST(EigenSymmetric, BisectionAgreesWithQl) {
  std::mt19937_64 rng(12);
  const int n = 25;
  Dense a = gram(random_matrix(rng, n, n), n, n);
  std::vector<double> packed = to_packed(a, n), t(3 * n), t2, ql(n), bis(n), scratch(2 * n);
  std::vector<std::int32_t> tags(n), tags2(n);
  tridiagonalize(n, packed.data(), t.data());
  // Copied before the QL call, which receives t through a writable pointer, so that bisection
  // starts from the untouched tridiagonal form.
  t2 = t;
  ASSERT_EQ(tridiagonal_ql(n, t.data(), ql.data(), tags.data(), scratch.data()), 0);
  // The return value is the number of eigenvalues found, here all n.
  ASSERT_EQ(eigen_bisect(n, n, 0.0, t2.data(), bis.data(), tags2.data(), scratch.data()), n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(bis[i], ql[i], 1e-12 * ql[0]);
  EXPECT_EQ(t2[2 * n], 2.0);
  // The three largest only.
  std::vector<double> t3 = t, top(3);
  std::vector<std::int32_t> tags3(3);
  // t has been through QL by now, so t3 is refilled from a new packed copy of a. That temporary
  // lives until the end of the full expression, long enough for the call.
  tridiagonalize(n, to_packed(a, n).data(), t3.data());
  ASSERT_EQ(eigen_bisect(n, 3, 0.0, t3.data(), top.data(), tags3.data(), scratch.data()), 3);
  // A partial request must return the leading values of the full set, so top is compared with the
  // first three of ql.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(top[i], ql[i], 1e-12 * ql[0]);
}

}  // namespace
