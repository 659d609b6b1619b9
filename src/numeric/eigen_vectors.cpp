// Eigenvectors of the tridiagonal matrix by inverse iteration (TINVIT), grouped and
// orthogonalized within clusters, and their back-transformation through the stored
// Householder reflections (TRBAK1).
#include <algorithm>
#include <cmath>

#include "numeric/eigen_symmetric.h"
#include "numeric/packed_index.h"
#include "numeric/vector_kernels.h"

namespace {

constexpr double kEps = 1.110223024625157e-16;
constexpr double kSmallSub = 1.491668147e-154;
constexpr double kLargeRoot = 1.3407807929943e+154;


// Scratch of one submatrix [p, q] and its factored T - x I.
struct InverseIteration {
  const double* d;
  const double* e;
  double* piv;
  double* sup1;
  double* sup2;
  double* mult;
  double* vec;
  int p, q;
};

// Eliminates the subdiagonal, interchanging adjacent rows so that no multiplier exceeds 1 in
// magnitude. u and v carry the unfinished row: its diagonal entry and the entry to its right. vec
// becomes the flat start vector.
void factor_shifted(InverseIteration& it, double x1, double tiny, double u0, double* u_out,
                    double* v_out) {
  const double* d = it.d;
  const double* e = it.e;
  for (int i = it.p; i <= it.q; ++i) it.vec[i] = u0;
  double u = d[it.p] - x1;
  double v = it.p < it.q ? e[it.p + 1] : 0.0;
  for (int i = it.p + 1; i <= it.q; ++i) {
    if (std::fabs(e[i]) >= std::fabs(u)) {
      double mu = u / e[i];
      it.mult[i] = mu;
      // An interchange leaves e[i] itself as the pivot. The forward step of the caller detects it
      // by that equality, which the other branch cannot produce because there |u| > |e[i]|.
      it.piv[i - 1] = e[i];
      it.sup1[i - 1] = d[i] - x1;
      it.sup2[i - 1] = i == it.q ? 0.0 : e[i + 1];
      u = v - mu * it.sup1[i - 1];
      v = -mu * it.sup2[i - 1];
    } else {
      double mu = e[i] / u;
      it.mult[i] = mu;
      it.piv[i - 1] = u;
      it.sup1[i - 1] = v;
      it.sup2[i - 1] = 0.0;
      u = d[i] - x1 - mu * v;
      if (i < it.q) v = e[i + 1];
    }
  }
  // Back substitution divides by this last pivot; tiny makes the solution grow large instead of
  // dividing by zero.
  if (u == 0.0) u = tiny;
  it.piv[it.q] = u;
  it.sup1[it.q] = 0.0;
  it.sup2[it.q] = 0.0;
  *u_out = u;
  *v_out = v;
}

}  // namespace

int eigen_inverse_iteration(int n, int m, const double* t, const double* values,
                            std::int32_t* tags, double* vectors, double* scratch) {
  if (m == 0) return 0;
  const double* d = t;
  const double* e = t + n;
  const double* e2 = t + 2 * n;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(m) * n; ++i) vectors[i] = 0.0;
  // e2[0] serves as an order flag: 0 gives 1 for ascending values, 2 gives -1 for descending ones.
  double order = 1.0 - e2[0];
  if (n == 1) tags[0] = 1;
  int status = 0;
  InverseIteration it{d, e, scratch, scratch + n, scratch + 2 * n, scratch + 3 * n,
                      scratch + 4 * n, 0, 0};
  int tag = 0;
  // A zero e2 splits T into blocks numbered from 1. tags[r] must name the block of values[r]; a
  // tag matching no block leaves a zero vector.
  for (int p = 0; p < n;) {
    int q = p;
    while (q + 1 < n && e2[q + 1] != 0.0) ++q;
    ++tag;
    it.p = p;
    it.q = q;
    bool first = true;
    double x0 = 0.0, gap = 0.0, tiny = 0.0, seed = 0.0, u0 = 0.0;
    int group = 0, s = p;
    for (int r = 0; r < m; ++r) {
      if (tags[r] != tag) continue;
      double* z = vectors + static_cast<std::int64_t>(r) * n;
      double x1 = values[r];
      if (first) {
        first = false;
        if (p == q) {
          z[p] = 1.0;
          x0 = x1;
          continue;
        }
        double norm = std::fabs(d[p]);
        for (int i = p + 1; i <= q; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
        // A value closer than gap to its predecessor joins its cluster: with norm 5, gap is 0.005.
        gap = 0.001 * norm;
        tiny = kEps * norm;
        seed = (q - p + 1) * tiny;
        u0 = seed / std::sqrt(static_cast<double>(q - p + 1));
        group = 0;
        s = p;
      } else if (std::fabs(x1 - x0) >= gap) {
        group = 0;
      } else {
        ++group;
        // Coincident values would repeat the same factorization. Since x0 keeps the shifted value,
        // three equal ascending values x are used as x, x + tiny and x + 2 tiny.
        if (order * (x1 - x0) <= 0.0) x1 = x0 + order * tiny;
      }
      double u, v;
      factor_shifted(it, x1, tiny, u0, &u, &v);
      double* vec = it.vec;
      int its = 0;
      for (;;) {
        ++its;
        for (int i = q; i >= p; --i) {
          vec[i] = (vec[i] - u * it.sup1[i] - v * it.sup2[i]) / it.piv[i];
          v = u;
          u = vec[i];
        }
        if (group > 0) {
          int left = group;
          // Walks back over the last `group` vectors of this block. They have unit length, so the
          // projection needs no division.
          for (int j = r - 1; j >= 0 && left > 0; --j) {
            if (tags[j] != tag) continue;
            const double* zj = vectors + static_cast<std::int64_t>(j) * n;
            double proj = dot_product(vec + p, zj + p, q - p + 1);
            axpy_into(vec + p, vec + p, zj + p, q - p + 1, -proj);
            --left;
          }
        }
        double s1 = 0.0;
        for (int i = p; i <= q; ++i) s1 += std::fabs(vec[i]);
        bool accept = false;
        // The start is of the order of seed, so s1 >= 1 shows strong growth. Weaker growth is
        // stored too, but lowers the returned status: 0.02 passes from the third solve with -10,
        // 0.0005 from the tenth with -20.
        if (s1 >= 1.0) {
          accept = true;
        } else if (its <= 2) {
        } else if (s1 >= 0.01) {
          accept = true;
          status = std::min(status, -10);
        } else if (its >= 10 && s1 >= 0.0001) {
          accept = true;
          status = std::min(status, -20);
        } else if (its >= 10 && s1 > 0.0) {
          accept = true;
          status = -30;
        }
        if (accept) break;
        if (s1 == 0.0) {
          // Nothing was left after orthogonalization, so the next try starts from one entry, at a
          // position that cycles through the block.
          vec[s] = seed;
          s = s == q ? p : s + 1;
        } else {
          double f = seed / s1;
          for (int i = p; i <= q; ++i) vec[i] *= f;
        }
        // Replays the interchanges and multipliers on vec, making it the right-hand side of the
        // next solve.
        for (int i = p + 1; i <= q; ++i) {
          double tv = vec[i];
          if (it.piv[i - 1] == e[i]) {
            tv = vec[i - 1];
            vec[i - 1] = vec[i];
          }
          vec[i] = tv - it.mult[i] * vec[i - 1];
        }
      }
      double mx = 0.0;
      for (int i = p; i <= q; ++i) mx = std::fmax(mx, std::fabs(vec[i]));
      // Below this limit the squares sum to at most about the largest double, so dot_product
      // cannot overflow.
      if (mx > kLargeRoot / std::sqrt(static_cast<double>(q - p + 1)))
        for (int i = p; i <= q; ++i) vec[i] /= mx;
      double scale = 1.0 / std::sqrt(dot_product(vec + p, vec + p, q - p + 1));
      for (int i = p; i <= q; ++i) z[i] = vec[i] * scale;
      x0 = x1;
    }
    p = q + 1;
  }
  return status;
}

void eigen_back_transform(int n, int m, const double* a, double* vectors) {
  for (int i = 1; i < n; ++i) {
    const double* row = a + packed_lower_index(i, 0);
    double h = row[i];
    // The diagonal slot holds the scale h of reflection i; a negligible or NaN h makes the
    // reflection the identity.
    if (!(std::fabs(h) > kSmallSub)) continue;
    for (int j = 0; j < m; ++j) {
      double* z = vectors + static_cast<std::int64_t>(j) * n;
      double sigma = dot_product(row, z, i);
      axpy_into(z, z, row, i, (sigma / (-h)) / h);
    }
  }
}
