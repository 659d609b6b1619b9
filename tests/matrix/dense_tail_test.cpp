// The dense tail's blocked LDL' and inverse against an unblocked long-double elimination with
// the same pivot rule, on orders around the tile (8 x 4), block (32), panel (64) and threading
// sizes, with exactly dependent columns that must be dropped; and the same bits on one thread
// and on eight.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dense_tail.h"
#include "ldl_factor.h"
#include "dense_oracle.h"
#include "qor/host/host.h"

namespace qor::matrix::testing {
namespace {

constexpr double kTolerance = 1e-9;

// A = B B' + I (column-major, full) of order m, whose columns in `dependent` are copies of
// sums of two earlier columns: those must be dropped.
std::vector<double> test_matrix(int32_t m, const std::vector<int32_t>& dependent) {
  uint64_t state = 987654321ULL + static_cast<uint64_t>(m);
  auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
  };
  const int32_t k = m / 2 + 3;
  std::vector<double> b(static_cast<size_t>(m) * k);
  for (double& v : b) v = uniform();
  // Rows of B: a dependent row is the sum of the two rows before it, so its column of A is too.
  std::vector<uint8_t> is_dependent(static_cast<size_t>(m), 0);
  for (int32_t r : dependent) is_dependent[static_cast<size_t>(r)] = 1;
  std::vector<double> a(static_cast<size_t>(m) * m, 0.0);
  std::vector<double> row_i(static_cast<size_t>(k)), row_j(static_cast<size_t>(k));
  auto row = [&](int32_t i, std::vector<double>& out) {
    for (int32_t t = 0; t < k; ++t) out[static_cast<size_t>(t)] = b[static_cast<size_t>(i) * k + t];
  };
  for (int32_t i = 0; i < m; ++i) {
    if (is_dependent[static_cast<size_t>(i)] && i >= 2) {
      for (int32_t t = 0; t < k; ++t) {
        b[static_cast<size_t>(i) * k + t] = b[static_cast<size_t>(i - 1) * k + t] + b[static_cast<size_t>(i - 2) * k + t];
      }
    }
  }
  for (int32_t i = 0; i < m; ++i) {
    row(i, row_i);
    for (int32_t j = 0; j < m; ++j) {
      row(j, row_j);
      long double s = 0.0L;
      for (int32_t t = 0; t < k; ++t) s += static_cast<long double>(row_i[static_cast<size_t>(t)]) * row_j[static_cast<size_t>(t)];
      a[static_cast<size_t>(i) + static_cast<size_t>(j) * m] = static_cast<double>(s);
    }
  }
  // The identity only on independent columns keeps the dependent ones exactly dependent.
  for (int32_t i = 0; i < m; ++i) {
    if (!is_dependent[static_cast<size_t>(i)]) a[static_cast<size_t>(i) * (m + 1)] += 1.0;
  }
  // A dependent column's identity term would break it: the sums of the identity go with it.
  for (int32_t i = 0; i < m; ++i) {
    if (!is_dependent[static_cast<size_t>(i)] || i < 2) continue;
    for (int32_t j = 0; j < m; ++j) {
      const double v = a[static_cast<size_t>(i - 1) + static_cast<size_t>(j) * m] + a[static_cast<size_t>(i - 2) + static_cast<size_t>(j) * m];
      a[static_cast<size_t>(i) + static_cast<size_t>(j) * m] = v;
      a[static_cast<size_t>(j) + static_cast<size_t>(i) * m] = v;
    }
    a[static_cast<size_t>(i) * (m + 1)] = a[static_cast<size_t>(i - 1) + static_cast<size_t>(i) * m] +
                                          a[static_cast<size_t>(i - 2) + static_cast<size_t>(i) * m];
  }
  return a;
}

struct Reference {
  std::vector<uint8_t> kept;
  int32_t rank = 0;
  double log_determinant = 0.0;
  Dense inverse;
};

// Unblocked LDL' in long double, dropping a pivot at or below tol x |a_kk|; the inverse of the
// kept block by Gauss-Jordan (dense_oracle.h).
Reference reference(const std::vector<double>& a, int32_t m) {
  std::vector<long double> w(a.begin(), a.end());
  Reference r;
  r.kept.assign(static_cast<size_t>(m), 0);
  std::vector<int> kept_columns;
  for (int32_t k = 0; k < m; ++k) {
    const long double d = w[static_cast<size_t>(k) * (m + 1)];
    if (d <= kTolerance * std::fabs(a[static_cast<size_t>(k) * (m + 1)])) continue;
    r.kept[static_cast<size_t>(k)] = 1;
    kept_columns.push_back(k);
    for (int32_t j = k + 1; j < m; ++j) {
      const long double f = w[static_cast<size_t>(j) + static_cast<size_t>(k) * m] / d;
      for (int32_t i = j; i < m; ++i) {
        w[static_cast<size_t>(i) + static_cast<size_t>(j) * m] -= f * w[static_cast<size_t>(i) + static_cast<size_t>(k) * m];
      }
    }
  }
  Dense full = Dense::zeros(m);
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < m; ++j) full(i, j) = a[static_cast<size_t>(i) + static_cast<size_t>(j) * m];
  }
  long double log_det = 0.0L;
  const std::vector<long double> inv = invert_principal(full, kept_columns, &log_det);
  r.inverse = Dense::zeros(m);
  const size_t n = kept_columns.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) r.inverse(kept_columns[i], kept_columns[j]) = static_cast<double>(inv[i * n + j]);
  }
  r.rank = static_cast<int32_t>(n);
  r.log_determinant = static_cast<double>(log_det);
  return r;
}

struct TailResult {
  int32_t code = 0;
  DenseTailResult factor;
  std::vector<double> lower, pivots, inverse;
  std::vector<uint8_t> dropped;
};

TailResult factor_and_invert(std::vector<double> a, int32_t m) {
  TailResult t;
  std::vector<double> scale(static_cast<size_t>(m));
  for (int32_t k = 0; k < m; ++k) scale[static_cast<size_t>(k)] = std::fabs(a[static_cast<size_t>(k) * (m + 1)]);
  const std::vector<uint8_t> rules(static_cast<size_t>(m), static_cast<uint8_t>(PivotRule::kByTolerance));
  t.pivots.assign(static_cast<size_t>(m), 0.0);
  t.dropped.assign(static_cast<size_t>(m), 0);
  UninitializedVector<double> panel, z;
  t.code = factor_dense_tail(a.data(), m, scale.data(), kTolerance, rules.data(), t.pivots.data(), t.dropped.data(),
                             t.factor, panel);
  t.lower = a;
  z.resize(static_cast<size_t>(m) * m);
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t i = j + 1; i < m; ++i) z[static_cast<size_t>(i) + static_cast<size_t>(j) * m] = a[static_cast<size_t>(i) + static_cast<size_t>(j) * m];
  }
  invert_dense_tail(z.data(), m, t.pivots.data(), t.dropped.data());
  t.inverse.assign(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(m) * m);
  return t;
}

class DenseTail : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    rt_ = host_create_runtime(HostConfig{}, &error);
    ASSERT_NE(rt_, nullptr) << error;
  }
  void TearDown() override { host_destroy_runtime(rt_); }
  void use_cpus(const char* count) {
    std::string error;
    ASSERT_TRUE(host_set_option(rt_, "CPUCOUNT", count, &error)) << error;
  }
  HostRuntime* rt_ = nullptr;
};

TEST_F(DenseTail, MatchesUnblockedEliminationAndIsTheSameOnAnyThreadCount) {
  struct Case {
    int32_t order;
    std::vector<int32_t> dependent;
  };
  const Case cases[] = {
      {1, {}},       {5, {3}},          {8, {}},           {13, {2, 12}},         {33, {7, 31}},
      {64, {63}},    {65, {10, 64}},    {100, {40, 41}},   {131, {5, 70, 130}},   {300, {150}},
      {530, {3, 300, 529}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order));
    const int32_t m = c.order;
    const std::vector<double> a = test_matrix(m, c.dependent);
    const Reference ref = reference(a, m);
    use_cpus("1");
    const TailResult one = factor_and_invert(a, m);
    use_cpus("8");
    const TailResult eight = factor_and_invert(a, m);
    ASSERT_EQ(one.code, 0);
    ASSERT_EQ(eight.code, 0);

    EXPECT_EQ(one.factor.rank, ref.rank);
    EXPECT_NEAR(one.factor.log_determinant, ref.log_determinant, 1e-10 * std::max(1.0, std::fabs(ref.log_determinant)));
    for (int32_t k = 0; k < m; ++k) EXPECT_EQ(one.dropped[static_cast<size_t>(k)], ref.kept[static_cast<size_t>(k)] ? 0 : 1) << k;
    double largest = 0.0, error = 0.0;
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < m; ++i) {
        const double want = ref.inverse(i, j);
        largest = std::max(largest, std::fabs(want));
        error = std::max(error, std::fabs(one.inverse[static_cast<size_t>(i) + static_cast<size_t>(j) * m] - want));
      }
    }
    EXPECT_LE(error, 1e-10 * largest) << "largest element " << largest;

    // The factor (lower triangle and pivots) and the inverse, bit for bit.
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = j + 1; i < m; ++i) {
        const size_t p = static_cast<size_t>(i) + static_cast<size_t>(j) * m;
        ASSERT_EQ(std::memcmp(&one.lower[p], &eight.lower[p], sizeof(double)), 0) << i << "," << j;
      }
    }
    EXPECT_EQ(std::memcmp(one.pivots.data(), eight.pivots.data(), sizeof(double) * static_cast<size_t>(m)), 0);
    EXPECT_EQ(std::memcmp(one.inverse.data(), eight.inverse.data(), sizeof(double) * static_cast<size_t>(m) * m), 0);
  }
}

}  // namespace
}  // namespace qor::matrix::testing
