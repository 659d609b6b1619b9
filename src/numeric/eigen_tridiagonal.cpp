// Householder reduction of a packed symmetric matrix to tridiagonal form (TRED1 on
// packed rows, reflections kept in the matrix) and the eigenvalues of the tridiagonal
// matrix by implicit QL with submatrix tags (TQL1) or by Sturm-sequence bisection.
#include <cmath>
#include <utility>

#include "numeric/eigen_symmetric.h"
#include "numeric/packed_index.h"
#include "numeric/vector_kernels.h"

namespace {

constexpr double kEps = 1.110223024625157e-16;
constexpr double kTiny = 2.225073858507202e-308;
constexpr double kSmallSub = 1.491668147e-154;
constexpr double kStallRatio = 1.053671212772351e-8;
constexpr int kMaxQlIterations = 50;


// Number of eigenvalues of rows p..q below x, plus p.
int sturm_count(const double* d, const double* e, const double* e2, int p, int q, double x) {
  // Starting from 1 makes the first quotient e2[p], which must be 0 at the start of a block. For d
  // = (2, 2), e = 1 and x = 2.5, u is -0.5 and then 1.5: one eigenvalue (1, not 3) lies below x.
  double u = 1.0;
  int s = p;
  for (int i = p; i <= q; ++i) {
    // A zero pivot is replaced by a tiny one of size kEps * |e[i]|, which avoids the division by
    // zero.
    double v = u != 0.0 ? e2[i] / u : std::fabs(e[i]) / kEps;
    u = d[i] - x - v;
    if (u < 0.0) ++s;
  }
  return s;
}

void gerschgorin(const double* d, const double* e, int p, int q, double* lo, double* hi) {
  *lo = INFINITY;
  *hi = -INFINITY;
  for (int i = p; i <= q; ++i) {
    // e[i] couples rows i - 1 and i, so a row's radius is |e[i]| + |e[i + 1]|; couplings that
    // leave the block p..q are dropped.
    double left = i > p ? std::fabs(e[i]) : 0.0;
    double right = i < q ? std::fabs(e[i + 1]) : 0.0;
    *lo = std::fmin(*lo, d[i] - (left + right));
    *hi = std::fmax(*hi, d[i] + (left + right));
  }
}

}  // namespace

void tridiagonalize(int n, double* a, double* t) {
  double* d = t;
  double* e = t + n;
  double* e2 = t + 2 * n;
  // Rows are reduced from the last to the first. While row i is treated, d[0..i) and e[0..i) are
  // free and hold the reflection vector and its product with the matrix; entries from i up are
  // final.
  for (int i = n - 1; i >= 0; --i) {
    int l = i;
    double* row = a + packed_lower_index(i, 0);
    double scale = 0.0, h = 0.0;
    if (l == 0) {
      e[0] = 0.0;
      e2[0] = 0.0;
    } else {
      for (int k = 0; k < l; ++k) {
        d[k] = row[k];
        scale += std::fabs(row[k]);
      }
      if (scale <= kTiny) {
        e[i] = 0.0;
        e2[i] = 0.0;
        h = 0.0;
      } else {
        // Scaling by the sum of magnitudes keeps the squares from overflowing or underflowing.
        for (int k = 0; k < l; ++k) d[k] /= scale;
        for (int k = 0; k < l; ++k) h += d[k] * d[k];
        e2[i] = scale * scale * h;
        double f = d[l - 1];
        // g is given the sign opposite to f so that f - g adds magnitudes. For a row (3, 4), scale
        // = 7 and g = -5/7, so e[i] = -5 and the stored vector becomes (3, 9).
        double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        d[l - 1] = f - g;
        row[l - 1] = scale * d[l - 1];
        // With l = 1 the reflection is a change of sign, which leaves the remaining 1 x 1 block as
        // it is.
        if (l > 1) {
          double ff = 0.0;
          for (int j = 0; j < l; ++j) {
            e[j] = packed_row_dot(a + packed_lower_index(j, 0), j, d, l) / h;
            ff += e[j] * d[j];
          }
          double hh = ff / (h + h);
          // Subtracts the symmetric rank-two correction from the lower triangle. Row j needs
          // e[0..j] already adjusted, so each e[j] is corrected just before its row is updated.
          for (int j = 0; j < l; ++j) {
            e[j] -= hh * d[j];
            double* rj = a + packed_lower_index(j, 0);
            daxpy_checked(rj, e, j + 1, -d[j]);
            daxpy_checked(rj, d, j + 1, -e[j]);
          }
        }
      }
    }
    // The diagonal must be saved before its slot is reused. The slot then holds the square root of
    // half the stored vector's squared length: for (3, 9), sqrt(45).
    d[i] = row[i];
    row[i] = scale * std::sqrt(h);
  }
}

int tridiagonal_ql(int n, double* t, double* values, std::int32_t* tags, double* scratch) {
  const double* d = t;
  const double* e = t + n;
  double* e2 = t + 2 * n;
  double* w = values;
  double* r = scratch;
  for (int i = 0; i < n; ++i) w[i] = d[i];
  // Shifted by one, so that r[i] couples w[i] and w[i + 1]; d and e themselves stay untouched.
  for (int i = 1; i < n; ++i) r[i - 1] = e[i];
  r[n - 1] = 0.0;
  e2[0] = 0.0;
  int tag = 0, k = -1;
  auto mark_split = [&](int m) {
    // k is the last row of the furthest block found. Splits that the iteration itself produces
    // inside that block have m <= k and are not marked, so e2 and the tags describe the input
    // matrix.
    if (m > k) {
      if (m < n - 1) e2[m + 1] = 0.0;
      k = m;
      ++tag;
    }
  };
  for (int l = 0; l < n; ++l) {
    int j = 0;
    for (;;) {
      int m = l;
      for (;; ++m) {
        if (m == n - 1) {
          mark_split(m);
          break;
        }
        double size = std::fabs(r[m]);
        if (size <= kEps * (std::fabs(w[m]) + std::fabs(w[m + 1])) || size <= kSmallSub) {
          mark_split(m);
          break;
        }
        if (e2[m + 1] == 0.0) {
          k = m;
          ++tag;
          break;
        }
      }
      if (m == l) break;
      // The negative status names the row that did not converge; eigen_symmetric then turns to
      // bisection.
      if (j == kMaxQlIterations) return -(l + 1);
      ++j;
      double p = w[l];
      double g = (w[l + 1] - p) / (2.0 * r[l]);
      // Factoring out a large g keeps its square from overflowing.
      double rho = std::fabs(g) > 1.0 ? std::fabs(g) * std::sqrt(1.0 / (g * g) + 1.0)
                                      : std::sqrt(g * g + 1.0);
      // g becomes w[m] minus the shift, an eigenvalue of the leading 2 x 2 block; the sign choice
      // avoids cancellation. For w = (2, 2) and r = 1 the shift is 1, and one sweep gives w = (1,
      // 3).
      g = w[m] - p + r[l] / (g >= 0.0 ? g + rho : g - rho);
      double s = 1.0, c = 1.0;
      p = 0.0;
      for (int i = m - 1; i >= l; --i) {
        double f = s * r[i];
        double b = c * r[i];
        // Dividing the smaller by the larger keeps the ratio within 1, so its square cannot
        // overflow.
        if (std::fabs(f) >= std::fabs(g)) {
          double gamma = std::fabs(f) <= kTiny ? 0.0 : g / f;
          double nu = std::sqrt(gamma * gamma + 1.0);
          r[i + 1] = f * nu;
          s = 1.0 / nu;
          c = gamma * s;
        } else {
          double sigma = std::fabs(g) <= kTiny ? 0.0 : f / g;
          double nu = std::sqrt(sigma * sigma + 1.0);
          r[i + 1] = g * nu;
          c = 1.0 / nu;
          s = sigma * c;
        }
        g = w[i + 1] - p;
        rho = (w[i] - g) * s + 2.0 * c * b;
        p = s * rho;
        w[i + 1] = g + p;
        g = c * rho - b;
      }
      w[l] -= p;
      r[m] = 0.0;
      double old = r[l];
      r[l] = g;
      // The sweep changed neither w[l] nor r[l], so further sweeps would stall: the value is
      // accepted if r[l] is negligible, otherwise the row has failed.
      if (std::fabs(p) <= kTiny && std::fabs(old - g) <= kTiny) {
        bool converged = std::fabs(r[l]) <= kSmallSub ||
                         (std::fabs(w[l]) <= kEps && std::fabs(r[l]) <= kStallRatio * std::fabs(w[l]));
        if (!converged) return -(l + 1);
        mark_split(l);
        break;
      }
    }
    double p = w[l];
    int i = l;
    // Inserts the new value into the descending list in w[0..l); rows after l are still being
    // iterated and are not touched.
    while (i > 0 && w[i - 1] < p) {
      w[i] = w[i - 1];
      tags[i] = tags[i - 1];
      --i;
    }
    w[i] = p;
    tags[i] = tag;
    // By the EISPACK convention, 2.0 in this otherwise unused slot says that the eigenvalues are
    // in descending order.
    e2[0] = 2.0;
  }
  return 0;
}

int eigen_bisect(int n, int m, double eps1, double* t, double* values, std::int32_t* tags,
                 double* scratch) {
  const double* d = t;
  const double* e = t + n;
  double* e2 = t + 2 * n;
  double* lower = scratch;
  double* upper = scratch + n;
  e2[0] = 0.0;
  // Negligible couplings are zeroed in e2, which splits the matrix into blocks that are solved
  // separately.
  for (int i = 1; i < n; ++i)
    if (std::fabs(e[i]) <= kEps * (std::fabs(d[i - 1]) + std::fabs(d[i]))) e2[i] = 0.0;
  double lo, hi;
  gerschgorin(d, e, 0, n - 1, &lo, &hi);
  double delta = n * kEps * std::fmax(std::fabs(lo), std::fabs(hi));
  double t1 = lo - delta, t2 = hi + delta;
  // Ranks count from 1 in ascending order: a positive m asks for the m largest (n = 10, m = 3
  // gives 8 to 10), otherwise the -m smallest are taken.
  int first = m > 0 ? n - m + 1 : 1;
  int last = m > 0 ? n : -m;
  if (first > 1) {
    double a = t1, b = t2;
    for (;;) {
      double x = 0.5 * (a + b);
      // No double is left between a and b, so equal or nearly equal eigenvalues straddle the
      // wanted rank. The bound moves just below them and the rank is recounted, which can make
      // wanted exceed m.
      if (!(x > a && x < b)) {
        t1 = x - delta;
        first = sturm_count(d, e, e2, 0, n - 1, t1) + 1;
        break;
      }
      int s = sturm_count(d, e, e2, 0, n - 1, x);
      if (s < first - 1) {
        a = x;
      } else if (s > first - 1) {
        b = x;
      } else {
        t1 = x;
        break;
      }
    }
  }
  if (last < n) {
    double a = t1, b = t2;
    for (;;) {
      double x = 0.5 * (a + b);
      if (!(x > a && x < b)) {
        t2 = x + delta;
        last = sturm_count(d, e, e2, 0, n - 1, t2);
        break;
      }
      int s = sturm_count(d, e, e2, 0, n - 1, x);
      if (s < last) {
        a = x;
      } else if (s > last) {
        b = x;
      } else {
        t2 = x;
        break;
      }
    }
  }
  int wanted = last - first + 1;
  if (wanted < 1) return 0;
  int stored = 0, tag = 0;
  for (int p = 0; p < n && stored < wanted;) {
    int q = p;
    while (q + 1 < n && e2[q + 1] != 0.0) ++q;
    ++tag;
    int k1, k2;
    if (p == q) {
      if (!(t1 <= d[p] && d[p] <= t2)) {
        p = q + 1;
        continue;
      }
      k1 = k2 = p + 1;
      upper[p] = d[p];
    } else {
      double slo, shi;
      gerschgorin(d, e, p, q, &slo, &shi);
      double tau = kEps * std::fmax(std::fabs(slo), std::fabs(shi));
      double widen = (q - p + 1) * tau;
      double lb = std::fmax(t1, slo - widen), ub = std::fmin(t2, shi + widen);
      // The counts include the p eigenvalues of earlier rows, so k1..k2 index slots of lower and
      // upper that belong to this block alone.
      k1 = sturm_count(d, e, e2, p, q, lb) + 1;
      k2 = sturm_count(d, e, e2, p, q, ub);
      if (k1 > k2) {
        p = q + 1;
        continue;
      }
      double tol = eps1 > 0.0 ? eps1 : tau;
      for (int i = k1; i <= k2; ++i) {
        lower[i - 1] = lb;
        upper[i - 1] = ub;
      }
      double top = ub;
      // Works from the largest eigenvalue down, so top carries over as an upper bound for the next
      // one, and bounds found on the way shorten later searches.
      for (int k = k2; k >= k1; --k) {
        double bottom = lb;
        for (int i = k; i >= k1; --i)
          if (lower[i - 1] > lb) {
            bottom = lower[i - 1];
            break;
          }
        top = std::fmin(top, upper[k - 1]);
        while (top - bottom > 2.220446049250314e-16 * (std::fabs(bottom) + std::fabs(top)) + tol) {
          double x = 0.5 * (bottom + top);
          int s = sturm_count(d, e, e2, p, q, x);
          if (s < k) {
            bottom = x;
            if (s < k1)
              lower[k1 - 1] = x;
            else {
              // x lies between eigenvalues s and s + 1, so it bounds both. With k = 5 and s = 2,
              // it becomes a lower bound for the third and an upper bound for the second.
              lower[s] = x;
              upper[s - 1] = std::fmin(upper[s - 1], x);
            }
          } else {
            top = x;
          }
        }
        // An interval that still contains zero after convergence yields exactly 0.0.
        upper[k - 1] = bottom < 0.0 && 0.0 < top ? 0.0 : 0.5 * (bottom + top);
      }
    }
    // Merge upper[k1..k2] (ascending) into values[0..stored) (ascending).
    for (int k = k1; k <= k2 && stored < wanted; ++k) {
      double v = upper[k - 1];
      int i = stored;
      // Insertion keeps the values of all blocks so far in ascending order, with each tag moving
      // beside its value.
      while (i > 0 && values[i - 1] > v) {
        values[i] = values[i - 1];
        tags[i] = tags[i - 1];
        --i;
      }
      values[i] = v;
      tags[i] = tag;
      ++stored;
    }
    p = q + 1;
  }
  if (m > 0) {
    for (int i = 0, j = stored - 1; i < j; ++i, --j) {
      std::swap(values[i], values[j]);
      std::swap(tags[i], tags[j]);
    }
    e2[0] = 2.0;
  }
  return stored;
}
