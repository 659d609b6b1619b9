// Points, gradients and Hessians between the module's parameters and the techniques' variables
// (see parameter_map.h). With M = dx/dz, a gradient becomes M' g and a Hessian M' H M.
#include "parameter_map.h"

void ParameterMap::reset(std::size_t n) {
  scales_.assign(n, 1.0);
  weights_.assign(n, 0.0);
  links_.assign(n, -1);
  any_link_ = false;
}

void ParameterMap::link(std::size_t i, std::size_t j, double weight) {
  links_[i] = static_cast<std::int64_t>(j);
  weights_[i] = weight;
  any_link_ = true;
}

Vector ParameterMap::technique_point(const double* x) const {
  Vector z(size());
  for (std::size_t i = 0; i < size(); ++i) z[i] = scales_[i] * (linked(i) ? x[i] + weights_[i] * x[partner(i)] : x[i]);
  return z;
}

void ParameterMap::module_point(const Vector& z, double* x) const {
  // Parameters that are not linked first: a linked one is read off its partner's value.
  for (std::size_t i = 0; i < size(); ++i)
    if (!linked(i)) x[i] = z[i] / scales_[i];
  for (std::size_t i = 0; i < size(); ++i)
    if (linked(i)) x[i] = z[i] / scales_[i] - weights_[i] * x[partner(i)];
}

Vector ParameterMap::module_point(const Vector& z) const {
  Vector x(size());
  module_point(z, x.data());
  return x;
}

void ParameterMap::technique_gradient(Vector& g) const {
  // x_j = z_j / s_j for a parameter that is not linked; x_i = z_i / s_i - a_i x_j for one that is.
  Vector r(size());
  for (std::size_t i = 0; i < size(); ++i) r[i] = g[i];
  for (std::size_t i = 0; i < size(); ++i)
    if (linked(i)) r[partner(i)] -= weights_[i] * g[i];
  for (std::size_t i = 0; i < size(); ++i) g[i] = r[i] / scales_[i];
}

Vector ParameterMap::module_gradient(const Vector& g) const {
  Vector r(size());
  for (std::size_t i = 0; i < size(); ++i) r[i] = scales_[i] * g[i];
  for (std::size_t i = 0; i < size(); ++i)
    if (linked(i)) r[partner(i)] += scales_[i] * weights_[i] * g[i];
  return r;
}

void ParameterMap::technique_hessian(Matrix& h) const {
  const std::size_t n = size();
  if (!any_link_) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) h.at(i, j) /= scales_[i] * scales_[j];
    return;
  }
  Vector column(n);
  // M' H column by column, then M' (M' H)' = M' H M.
  for (int pass = 0; pass < 2; ++pass) {
    Matrix next(n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) column[i] = h.at(i, j);
      technique_gradient(column);
      for (std::size_t i = 0; i < n; ++i) next.at(j, i) = column[i];
    }
    h = std::move(next);
  }
}
