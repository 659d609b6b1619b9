// Test fixture: one extension and one context, released with every object at the end of a
// test, and helpers that load a dense symmetric matrix into a sparse object through the methods.
#pragma once

#include <gtest/gtest.h>
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <limits>
#include <vector>

#include "dense_oracle.h"

namespace qor::matrix::testing {

using abi::MatrixContext;
using abi::MatrixObject;

inline double host_missing() { return std::numeric_limits<double>::quiet_NaN(); }

class MatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ext_ = qor_matrix_extension_create();
    ASSERT_NE(ext_, nullptr);
    ASSERT_EQ(abi::matrix_create_context(ext_, &ctx_), 0);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    if (ctx_) {
      EXPECT_EQ(ctx_->factory->mx_release(ctx_, &ctx_), 0);
    }
    EXPECT_EQ(ctx_, nullptr);
    ext_->release(ext_);
  }

  MatrixObject* create_sparse(int n) {
    MatrixObject* m = nullptr;
    EXPECT_EQ(ctx_->factory->mx_create_sparse(ctx_, &m, n), 0);
    return m;
  }
  MatrixObject* create_dense(int n) {
    MatrixObject* m = nullptr;
    EXPECT_EQ(ctx_->factory->mx_create_dense_block(ctx_, &m, n), 0);
    return m;
  }
  MatrixObject* create_diagonal(int n) {
    MatrixObject* m = nullptr;
    EXPECT_EQ(ctx_->factory->mx_create_diagonal_block(ctx_, &m, n), 0);
    return m;
  }

  // Adds the non-zero upper triangle of `a` (and (i, j) of `pattern` with value 0) to m.
  static void add_dense(MatrixObject* m, const Dense& a,
                        const std::vector<std::pair<int, int>>& pattern = {}) {
    for (int i = 0; i < a.n; ++i) {
      for (int j = i; j < a.n; ++j) {
        if (a(i, j) != 0.0) {
          ASSERT_EQ(m->methods->mx_add_element(m, i, j, a(i, j), 1), 0);
        }
      }
    }
    for (auto [i, j] : pattern) ASSERT_EQ(m->methods->mx_add_element(m, i, j, 0.0, 1), 0);
  }

  // A finished sparse object holding `a`; `fixed` leading columns are eliminated last.
  MatrixObject* load_sparse(const Dense& a, int fixed,
                            const std::vector<std::pair<int, int>>& pattern = {}) {
    MatrixObject* m = create_sparse(a.n);
    m->fixed_columns = fixed;
    add_dense(m, a, pattern);
    EXPECT_EQ(m->methods->mx_finish(m, host_missing()), 0);
    return m;
  }

  HostExtension* ext_ = nullptr;
  MatrixContext* ctx_ = nullptr;
};

// Elimination order of the reference: random columns, then the fixed ones in natural order.
inline std::vector<int> fixed_last_order(int n, int fixed) {
  std::vector<int> order;
  const int f = fixed < 0 ? n : fixed;
  for (int k = f; k < n; ++k) order.push_back(k);
  for (int k = 0; k < f; ++k) order.push_back(k);
  return order;
}

// True when |got - want| <= tol x max(1, |want|).
inline bool close(double got, double want, double tol = 1e-9) {
  return std::fabs(got - want) <= tol * std::max(1.0, std::fabs(want));
}

}  // namespace qor::matrix::testing
