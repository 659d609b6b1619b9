// The techniques' variables and the module's parameters. Each free parameter i has a scale s_i
// (the problem's +0x1e8, 1 without one) and may be linked to another free parameter j with a
// weight a_i (+0x1f0 and +0x1f8): the techniques then work on z_i = s_i (x_i + a_i x_j), else
// on z_i = s_i x_i, x being the module's values. A linked parameter's bounds bound x_i + a_i x_j,
// so that a constraint such as x_i >= -a_i x_j is a bound of the box the techniques know. Every
// point, gradient and Hessian crosses here between the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dense_algebra.h"

class ParameterMap {
 public:
  // Every scale 1, nothing linked.
  void reset(std::size_t n);
  void set_scale(std::size_t i, double scale) { scales_[i] = scale; }
  // Links i to j with weight a; the caller has checked that j is another parameter and is
  // not linked itself.
  void link(std::size_t i, std::size_t j, double weight);

  std::size_t size() const { return scales_.size(); }
  double scale(std::size_t i) const { return scales_[i]; }
  bool linked(std::size_t i) const { return links_[i] >= 0; }
  // The parameter i is linked to (only for a linked one) and its weight.
  std::size_t partner(std::size_t i) const { return static_cast<std::size_t>(links_[i]); }
  double weight(std::size_t i) const { return weights_[i]; }

  // z of the module's values x (size() of them).
  Vector technique_point(const double* x) const;
  // The module's values of z into x.
  void module_point(const Vector& z, double* x) const;
  Vector module_point(const Vector& z) const;
  // The gradient with respect to x, in place, becomes the gradient with respect to z.
  void technique_gradient(Vector& g) const;
  // The gradient with respect to z as the gradient with respect to x.
  Vector module_gradient(const Vector& g) const;
  // The Hessian with respect to x, in place, becomes the Hessian with respect to z.
  void technique_hessian(Matrix& h) const;

 private:
  std::vector<double> scales_;
  std::vector<double> weights_;
  std::vector<std::int64_t> links_;  // -1 for a parameter that is not linked
  bool any_link_ = false;
};
