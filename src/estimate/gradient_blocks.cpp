// Derivatives of dense G blocks with respect to their structure's parameters, and through
// the Cholesky factor of UN and CHOL blocks (see gradient_blocks.h).
#include "estimate/gradient_blocks.h"

#include <cmath>
#include <utility>

namespace {

std::size_t at(std::int32_t i, std::int32_t j) {
  if (j > i) std::swap(i, j);
  return static_cast<std::size_t>(i) * (i + 1) / 2 + j;
}

// d G(i, j) / d v[which] for CSH and UCH: t variances, then the common correlation.
double heterogeneous_derivative(const double* v, std::int32_t t, std::int32_t which, std::int32_t i, std::int32_t j) {
  if (which == t) return i == j ? 0.0 : std::sqrt(v[i] * v[j]);
  if (i == j) return i == which ? 1.0 : 0.0;
  const double rho = v[t];
  if (i == which) return std::sqrt(v[j]) * rho / (2.0 * std::sqrt(v[which]));
  if (j == which) return std::sqrt(v[i]) * rho / (2.0 * std::sqrt(v[which]));
  return 0.0;
}

double element_derivative(const CovTermLayout& term, const double* v, std::int32_t which, std::int32_t i,
                          std::int32_t j) {
  const bool diagonal = i == j;
  const std::int32_t lag = i - j;
  switch (term.cov_type) {
    case kCovCs:
      return which == 0 ? (diagonal ? 1.0 : 0.0) : 1.0;
    case kCovUc:
      return which == 0 ? (diagonal ? 1.0 : v[1]) : (diagonal ? 0.0 : v[0]);
    case kCovAr:
      if (which == 0) return diagonal ? 1.0 : std::pow(v[1], lag);
      if (diagonal) return 0.0;
      return lag == 1 ? v[0] : lag * v[0] * std::pow(v[1], lag - 1);
    case kCovCsh:
    case kCovUch:
      return heterogeneous_derivative(v, term.block_order, which, i, j);
    case kCovToep:  // full band: lag `which` on its subdiagonal
      return lag == which ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

}  // namespace

void fill_g_block_derivative(const CovTermLayout& term, const double* v, std::int32_t which, double* d) {
  for (std::int32_t i = 0; i < term.block_order; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) d[at(i, j)] = element_derivative(term, v, which, i, j);
  }
}

double factor_element_gradient(const double* a, const double* l, std::int32_t t, std::int32_t i, std::int32_t j) {
  double sum = 0.0;
  for (std::int32_t r = j; r < t; ++r) {
    const double twice_on_row = r == i ? 2.0 : 1.0;
    sum += twice_on_row * a[at(i, r)] * l[at(r, j)];
  }
  return sum;
}
