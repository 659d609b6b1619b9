// The estimability basis and row test on small designs whose aliasing is known by hand:
// a one-way model (Intercept, a1..a3) and an additive two-way model with unequal cells.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "state/proc_state.h"
#include "inference/estimability.h"
#include "inference/inference_record.h"
#include "qor/abi/matrix_extension.h"
#include "numeric/packed_kernels.h"

namespace {

// Packed X'X of the rows of a dense design x (n x p).
std::vector<double> cross_products(const std::vector<std::vector<double>>& x, int p) {
  std::vector<double> g(p * (p + 1) / 2, 0.0);
  for (const auto& row : x)
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) g[packed_index(i, j)] += row[i] * row[j];
  return g;
}

// Rows of a design repeated count times.
void add_rows(std::vector<std::vector<double>>* x, std::vector<double> row, int count) {
  for (int k = 0; k < count; ++k) x->push_back(row);
}

struct BuiltBasis {
  std::vector<double> h;
  std::vector<std::int32_t> kept;
  std::string aliasing;
  EstimabilityBasis basis{};
};

BuiltBasis build(const std::vector<std::vector<double>>& x, int p) {
  BuiltBasis b;
  std::vector<double> g = cross_products(x, p);
  b.h.assign(p * p, 0.0);
  b.kept.assign(p, -1);
  b.aliasing.assign(p, 'x');
  std::vector<double> work(p), diagonal(p);
  sweep_estimability_basis(g.data(), p, 1.110223024625157e-12, b.aliasing.data(), b.h.data(),
                           b.kept.data(), work.data(), diagonal.data());
  b.basis.h = b.h.data();
  b.basis.kept = b.kept.data();
  b.basis.tolerance = 1e-8;
  return b;
}

// Intercept, a1, a2, a3 with 2, 3 and 1 observations per level.
std::vector<std::vector<double>> one_way() {
  std::vector<std::vector<double>> x;
  add_rows(&x, {1, 1, 0, 0}, 2);
  add_rows(&x, {1, 0, 1, 0}, 3);
  add_rows(&x, {1, 0, 0, 1}, 1);
  return x;
}

// Intercept, a1, a2, b1, b2 with cells a1b1 1, a1b2 2, a2b1 3, a2b2 4.
std::vector<std::vector<double>> two_way() {
  std::vector<std::vector<double>> x;
  add_rows(&x, {1, 1, 0, 1, 0}, 1);
  add_rows(&x, {1, 1, 0, 0, 1}, 2);
  add_rows(&x, {1, 0, 1, 1, 0}, 3);
  add_rows(&x, {1, 0, 1, 0, 1}, 4);
  return x;
}

TEST(EstimabilityBasis, AliasingStringAndHOfKnownDesigns) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> x;
    int p;
    const char* aliasing;
    std::vector<double> h;  // expected, p x p by rows
  } cases[] = {
      {"covariate repeated at twice its scale", {{1, 1, 2}, {1, 2, 4}, {1, 4, 8}}, 3, "110",
       {1, 0, 0,
        0, 1, 2,
        0, 0, 0}},
      {"one-way", one_way(), 4, "1110",
       {1, 0, 0, 1,
        0, 1, 0, -1,
        0, 0, 1, -1,
        0, 0, 0, 0}},
      {"additive two-way, unequal cells", two_way(), 5, "11010",
       {1, 0, 1, 0, 1,
        0, 1, -1, 0, 0,
        0, 0, 0, 0, 0,
        0, 0, 0, 1, -1,
        0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltBasis b = build(c.x, c.p);
    EXPECT_EQ(b.aliasing, c.aliasing);
    for (int i = 0; i < c.p; ++i) {
      EXPECT_EQ(b.kept[i], c.aliasing[i] == '1' ? 1 : 0) << "column " << i;
      for (int j = 0; j < c.p; ++j)
        EXPECT_NEAR(b.h[i * c.p + j], c.h[i * c.p + j], 1e-12) << "H[" << i << "][" << j << "]";
    }
  }
}

TEST(EstimabilityBasis, RowCheckOfTheOneWayModel) {
  BuiltBasis b = build(one_way(), 4);
  struct Case {
    const char* name;
    std::vector<double> row;
    int flag;
  } cases[] = {
      {"a1 - a2", {0, 1, -1, 0}, 0},
      {"LS-mean of a1", {1, 1, 0, 0}, 0},
      {"a1 alone", {0, 1, 0, 0}, 1},
      {"intercept alone", {1, 0, 0, 0}, 1},
      {"zeros", {0, 0, 0, 0}, 0},
      {"NaN", {1, NAN, 0, 0}, 1},
      {"a1 - a2 off by more than the tolerance", {0, 1, -1 + 1e-3, 0}, 1},
      {"a1 - a2 off within the tolerance", {0, 1, -1 + 1e-6, 0}, 0},
  };
  std::vector<double> all;
  for (const auto& c : cases) all.insert(all.end(), c.row.begin(), c.row.end());
  std::vector<std::int32_t> flags(std::size(cases), -1);
  int count = check_estimable_rows(all.data(), static_cast<int>(std::size(cases)), 4, &b.basis,
                                   1e-4, flags.data());
  int expected_count = 0;
  for (std::size_t r = 0; r < std::size(cases); ++r) {
    EXPECT_EQ(flags[r], cases[r].flag) << cases[r].name;
    expected_count += cases[r].flag;
  }
  EXPECT_EQ(count, expected_count);
}

// X'X handed out by the matrix object's dense-rows operation, with the pivots its
// factorization dropped; memory from calloc.
struct FakeCrossProducts {
  std::vector<double> packed;
  std::vector<std::uint8_t> dropped;
  qor::abi::MatrixMethods methods{};
  qor::abi::MatrixObject object{};
  qor::abi::MatrixContext context{};
};

int32_t copy_dense_rows(qor::abi::MatrixObject* m, double* packed, int32_t) {
  auto* fake = static_cast<FakeCrossProducts*>(m->internal);
  std::copy(fake->packed.begin(), fake->packed.end(), packed);
  return 0;
}
int32_t copy_dropped_pivots(qor::abi::MatrixObject* m, std::uint8_t* out) {
  auto* fake = static_cast<FakeCrossProducts*>(m->internal);
  std::copy(fake->dropped.begin(), fake->dropped.end(), out);
  return 0;
}
void* allocate_zeroed(qor::abi::MatrixMemory*, std::uint64_t size, std::uint32_t) {
  return std::calloc(1, size);
}
void release_block(qor::abi::MatrixMemory*, void* block) { std::free(block); }

// The procedure's estimability basis over the fake X'X of `x`'s first p columns' cross-products
// with the pivots `dropped`; the aliasing characters go to `status`. The caller frees the basis.
EstimabilityBasis* basis_from_fake(const std::vector<std::vector<double>>& x, int p, std::vector<std::uint8_t> dropped,
                                   std::string& status) {
  FakeCrossProducts fake;
  fake.packed = cross_products(x, p);
  fake.dropped = std::move(dropped);
  fake.methods.mx_dense_rows = copy_dense_rows;
  fake.methods.mx_dropped_pivots = copy_dropped_pivots;
  fake.object.methods = &fake.methods;
  fake.object.internal = &fake;
  fake.context.memory_table = {allocate_zeroed, release_block};
  fake.context.memory = &fake.context.memory_table;
  InferenceWork work{};
  work.pivot_status = status.data();
  work.pivot_status_length = static_cast<std::int32_t>(status.size());
  auto state = std::make_unique<ProcState>();
  state->work.p = p;
  state->options.singular = 1.110223024625157e-12;
  state->options.zeta = 1e-8;
  state->work.xx_matrix = &fake.object;
  state->work.matrix_context = &fake.context;
  state->work.inference_work = &work;
  build_estimability_basis(state->options, state->work);
  return state->work.estimability_basis;
}

TEST(EstimabilityBasis, BuiltFromTheStateAndTheCrossProductObject) {
  std::string status(6, 'x');
  EstimabilityBasis* const basis = basis_from_fake(one_way(), 4, {0, 0, 0, 1}, status);
  ASSERT_NE(basis, nullptr);
  EXPECT_EQ(status.substr(0, 4), "1110");
  EXPECT_EQ(status.substr(4), "xx") << "only the p aliasing characters are written";
  EXPECT_EQ(basis->tolerance, 1e-8);
  const double expected_column3[] = {1, -1, -1, 0};
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(basis->h[j * 4 + 3], expected_column3[j], 1e-12);
  std::free(basis->h);
  std::free(basis->kept);
  std::free(basis);
}

// A column that the factorization of X'X dropped is aliased in the basis too, though its pivot
// in the sweep clears SINGULAR= (there, rounding decided): the estimability of a row and the
// solution must agree on which columns are aliased. Intercept, t and t plus a trace of t^2.
TEST(EstimabilityBasis, AliasesTheColumnsTheFactorizationDropped) {
  std::vector<std::vector<double>> x;
  for (int t = 0; t < 6; ++t) x.push_back({1, double(t), t + 1e-5 * t * t});
  std::string status(3, 'x');
  EstimabilityBasis* const basis = basis_from_fake(x, 3, {0, 0, 1}, status);
  ASSERT_NE(basis, nullptr);
  EXPECT_EQ(status, "110");
  EXPECT_EQ(basis->kept[2], 0);
  // The third column on the first two: 1e-5 t^2 is -1e-5 x 10/3 + 5e-5 t plus what is left.
  EXPECT_NEAR(basis->h[0 * 3 + 2], -1e-5 * 10.0 / 3.0, 1e-9);
  EXPECT_NEAR(basis->h[1 * 3 + 2], 1 + 5e-5, 1e-9);
  EXPECT_EQ(basis->h[2 * 3 + 2], 0.0);
  std::free(basis->h);
  std::free(basis->kept);
  std::free(basis);
}

}  // namespace
