// Canonical bases of clusters of close eigenvalues (Householder QR with column pivoting
// of the cluster's vectors, after LINPACK DQRDC, keeping only R), the sign rule of the
// eigenvectors, and the driver that chains the steps of the eigen-decomposition.
#include <algorithm>
#include <cmath>
#include <utility>

#include "numeric/eigen_symmetric.h"
#include "numeric/vector_kernels.h"

namespace {

constexpr double kClusterGap = 1.110223024625157e-13;
constexpr double kDependentColumn = 2.2250738585072018e-307;
constexpr double kSignMargin = 1.053671212772351e-8;
constexpr double kCleanEntry = 1.110223024625157e-14;

}  // namespace

// Treats the cluster's c vectors as the rows of a c x n matrix W and replaces them by R of its
// pivoted QR factorisation, columns put back in place. R is W multiplied by an orthogonal matrix,
// so the rows still span the same space and stay orthonormal if they were. Returns how many pivot
// columns had a norm of at most tol.
int canonicalize_cluster(int c, int n, const std::int32_t* members, std::int32_t* pivots,
                         double tol, double* vectors, double* norms, double* saved_norms,
                         double* acc) {
  auto W = [&](int k, int l) -> double& {
    return vectors[static_cast<std::int64_t>(members[k]) * n + l];
  };
  auto row = [&](int k) { return vectors + static_cast<std::int64_t>(members[k]) * n; };
  for (int l = 0; l < n; ++l) {
    double s = 0.0;
    for (int k = 0; k < c; ++k) s += W(k, l) * W(k, l);
    norms[l] = saved_norms[l] = std::sqrt(s);
  }
  int count = 0;
  for (int j = 0; j < c; ++j) {
    int pl = j;
    // The strict comparison gives ties to the lowest column, which keeps the choice of pivot
    // deterministic.
    for (int l = j + 1; l < n; ++l)
      if (norms[l] > norms[pl]) pl = l;
    pivots[j] = pl;
    norms[pl] = norms[j];
    saved_norms[pl] = saved_norms[j];
    double nu = 0.0;
    // Only rows j and below are swapped, since the rows above are finished; row k therefore sees
    // just the swaps of steps 0 to k, which the last loop relies on.
    for (int k = j; k < c; ++k) {
      std::swap(W(k, pl), W(k, j));
      nu += W(k, j) * W(k, j);
    }
    nu = std::sqrt(nu);
    if (nu <= tol) {
      ++count;
      W(j, j) = 0.0;
    } else {
      // nu takes the sign of the pivot so that adding 1 cannot cancel. For a column (3, 4), nu =
      // 5, the reflection vector is (1.6, 0.8) and the diagonal of R ends as -5.
      if (W(j, j) < 0.0) nu = -nu;
      for (int k = j; k < c; ++k) W(k, j) /= nu;
      W(j, j) += 1.0;
      int tail = n - j - 1;
      for (int l = j + 1; l < n; ++l) acc[l] = 0.0;
      // The products of the reflection vector with all later columns are gathered row by row in
      // acc, because each row is contiguous in memory.
      for (int k = j; k < c; ++k) daxpy_checked(acc + j + 1, row(k) + j + 1, tail, W(k, j));
      double f = -1.0 / W(j, j);
      for (int l = j + 1; l < n; ++l) acc[l] *= f;
      for (int k = j; k < c; ++k) daxpy_checked(row(k) + j + 1, acc + j + 1, tail, W(k, j));
      for (int l = j + 1; l < n; ++l) {
        if (norms[l] == 0.0) continue;
        // Row j is now final, so its entry is taken out of the column norm without a new sum: norm
        // 5 and entry 3 give ratio 0.6, t = 0.64 and norm 4.
        double ratio = std::fabs(W(j, l)) / norms[l];
        double t = std::max(0.0, 1.0 - ratio * ratio);
        double rel = norms[l] / saved_norms[l];
        double tt = 1.0 + 0.5 * t * rel * rel;
        // When the remaining part is too small against the last directly computed norm to change
        // 1.0, cancellation has eaten its digits and the norm is summed afresh.
        if (tt != 1.0) {
          norms[l] *= std::sqrt(t);
        } else {
          double s = 0.0;
          for (int k = j + 1; k < c; ++k) s += W(k, l) * W(k, l);
          norms[l] = saved_norms[l] = std::sqrt(s);
        }
      }
      W(j, j) = -nu;
    }
    for (int k = j + 1; k < c; ++k) W(k, j) = 0.0;
  }
  // Undoes row k's own swaps in reverse order, which returns its entries to the original
  // coordinates.
  for (int k = 0; k < c; ++k)
    for (int i = k; i >= 0; --i) std::swap(W(k, i), W(k, pivots[i]));
  return count;
}

int eigen_canonicalize_clusters(int n, int m, const double* t, const double* values,
                                double* vectors, double* scratch) {
  if (m <= 1) return 0;
  const double* d = t;
  const double* e = t + n;
  double norm = std::fabs(d[0]);
  for (int i = 1; i < n; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
  double tol = kClusterGap * norm;
  double* norms = scratch;
  double* saved = scratch + n;
  // members and pivots, n 32-bit integers each, share the third block of n doubles; with norms,
  // saved and acc the scratch use is 4n doubles.
  auto* members = reinterpret_cast<std::int32_t*>(scratch + 2 * n);
  std::int32_t* pivots = members + n;
  double* acc = scratch + 3 * n;
  int start = 0;
  for (int i = 1; i <= m; ++i) {
    // Only neighbours are compared, so a chain of small gaps forms one cluster even if its ends
    // differ by more than tol. The pass with i = m closes the last cluster.
    if (i < m && std::fabs(values[i] - values[i - 1]) < tol) continue;
    int c = i - start;
    if (c >= 2) {
      for (int k = 0; k < c; ++k) members[k] = start + k;
      if (canonicalize_cluster(c, n, members, pivots, kDependentColumn, vectors, norms, saved,
                               acc) != 0)
        return 1;
    }
    start = i;
  }
  return 0;
}

void eigen_fix_signs(int n, int m, double* vectors) {
  const double clean = n * kCleanEntry;
  for (int j = 0; j < m; ++j) {
    double* v = vectors + static_cast<std::int64_t>(j) * n;
    for (int i = 0; i < n; ++i)
      if (std::fabs(v[i]) <= clean) v[i] = 0.0;
    double sigma = sum_vector(v, n);
    bool negate;
    if (std::fabs(sigma) >= kSignMargin) {
      negate = sigma < 0.0;
    } else {
      // With a sum too near zero to trust, the largest entry decides. A later entry must win by
      // more than the margin, so rounding cannot switch between equal magnitudes: (-0.7071,
      // 0.7071) picks the first and is negated.
      double best = 0.0, pick = 0.0;
      for (int i = 0; i < n; ++i)
        if (std::fabs(v[i]) > best + kSignMargin) {
          pick = v[i];
          best = std::fabs(v[i]);
        }
      negate = pick < 0.0;
    }
    if (negate)
      for (int i = 0; i < n; ++i) v[i] = -v[i];
  }
}

int eigen_symmetric(int n, double* a, double* values, int nvec, double* vectors, double* work) {
  if (n < 1 || nvec < 0 || nvec > n || a == nullptr || values == nullptr || work == nullptr ||
      (nvec > 0 && vectors == nullptr))
    return kEigenBadArguments;
  auto* tags = reinterpret_cast<std::int32_t*>(work + 3 * n);
  tridiagonalize(n, a, work);
  // tridiagonal_ql writes split marks into e2, so a copy of the record is kept at 5n to 8n, clear
  // of the tags at 3n and of the QL scratch at 4n to 5n.
  std::copy(work, work + 3 * n, work + 5 * n);
  int f = 0;
  if (tridiagonal_ql(n, work, values, tags, work + 4 * n) != 0) {
    // Restored before bisection starts, because its own scratch, 4n to 6n, overwrites part of the
    // copy.
    std::copy(work + 5 * n, work + 8 * n, work);
    if (eigen_bisect(n, n, 0.0, work, values, tags, work + 4 * n) < n) return kEigenBisectionShort;
    f = -1;
  }
  if (nvec < 1) return f;
  int s = eigen_inverse_iteration(n, nvec, work, values, tags, vectors, work + 4 * n);
  // The order matters: clusters are made canonical in the coordinates of the original matrix, and
  // signs come last because the cluster step changes the vectors.
  eigen_back_transform(n, nvec, a, vectors);
  if (nvec > 1 && eigen_canonicalize_clusters(n, nvec, work, values, vectors, work + 4 * n) != 0)
    return kEigenDependentCluster;
  eigen_fix_signs(n, nvec, vectors);
  return f + s;
}
