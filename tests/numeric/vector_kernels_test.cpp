// Vector kernels and the floating-point guard: summation order, the inline and BLAS
// cases of the scaled additions, exception priority and the caller's MXCSR; the lower
// triangle of A'B by 2 x 2 tiles against dot products in long double, and what its
// guard reports against what a dot product per entry reports; rows of the upper triangle by the
// same tiles against long double, the same bits whatever rows a call covers and in either build.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/structured_exception.h"
#include "numeric/cpu_dispatch.h"
#include "qor/abi/missing_value.h"
#include "numeric/cross_products.h"
#include "numeric/packed_index.h"
#include "numeric/vector_kernels.h"

namespace {

std::vector<std::uint32_t> g_raised;
void record_raise(std::uint32_t code) { g_raised.push_back(code); }

// Records raised codes instead of acting on them, and restores the MXCSR after each test. The
// tests change rounding and flags, which would otherwise carry over into whatever runs next on
// this thread.
class FpGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    g_raised.clear();
    set_structured_exception_handler(record_raise);
    saved_ = _mm_getcsr();
  }
  void TearDown() override {
    _mm_setcsr(saved_);
    set_structured_exception_handler(nullptr);
  }
  std::uint32_t saved_ = 0;
};

const double kInf = std::numeric_limits<double>::infinity();

struct GuardCase {
  const char* name;
  std::vector<double> x, y;
  std::vector<std::uint32_t> raised;
};

// In the first case 1e300 * 1e300 overflows to infinity, and adding the opposite infinity is
// invalid as well; one code is reported, the overflow. Infinity times 0 is invalid alone. 1e-300 *
// 1e-300 underflows and 3 * 0.1 is inexact, and neither is reported.
TEST_F(FpGuard, DdotRaisesOneExceptionByPriority) {
  const GuardCase cases[] = {
      {"overflow then invalid: overflow only", {1e300, 1e300, 1}, {1e300, -1e300, 1},
       {kExceptionFltOverflow}},
      {"invalid only", {kInf, 1, 2}, {0, 1, 2}, {kExceptionFltInvalidOperation}},
      {"underflow and precision raise nothing", {1e-300, 1e-300, 3}, {1e-300, 1e-20, 0.1}, {}},
      {"missing values pass quietly", {missing_value(), 1, 2}, {1, 2, special_missing_value('A')},
       {}},
  };
  for (const GuardCase& c : cases) {
    g_raised.clear();
    ddot_checked(c.x.data(), c.y.data(), static_cast<int>(c.x.size()));
    EXPECT_EQ(g_raised, c.raised) << c.name;
  }
}

TEST_F(FpGuard, DaxpyOverflowIsReportedAndCallerEnvironmentKept) {
  // Caller runs with round-toward-zero, all masked, the precision flag already set.
  const std::uint32_t caller = 0x1F80 | 0x6000 | 0x20;
  _mm_setcsr(caller);
  std::vector<double> y = {1e308, 1e308, 1e308, 1};
  std::vector<double> x = {1e308, 1e308, 1e308, 1};
  daxpy_checked(y.data(), x.data(), 4, 10.0);
  std::uint32_t after = _mm_getcsr();
  // The saved environment is put back before the checks, so that they do not run under the
  // caller's rounding set above.
  _mm_setcsr(saved_);
  EXPECT_EQ(after, caller);
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_EQ(g_raised[0], kExceptionFltOverflow);
  // Under round-toward-zero an overflow gives the largest finite double, so an infinity here shows
  // that the kernel computed in its own rounding mode and not in the caller's.
  EXPECT_TRUE(std::isinf(y[0]));
}

TEST_F(FpGuard, EmptyCallsLeaveTheEnvironmentUntouched) {
  // The flag must survive the call and must not be reported: with no elements to add, the guard
  // may neither clear it nor take it for an overflow of its own.
  const std::uint32_t caller = 0x1F80 | 0x08;  // overflow flag already set by the caller
  _mm_setcsr(caller);
  double x = 1, y = 2;
  double r0 = ddot_checked(&x, &y, 0);
  double r1 = ddot_checked(&x, &y, -3);
  std::uint32_t after = _mm_getcsr();
  _mm_setcsr(saved_);
  EXPECT_EQ(r0, 0.0);
  EXPECT_EQ(r1, 0.0);
  EXPECT_EQ(after, caller);
  EXPECT_TRUE(g_raised.empty());
}

// Columns of n rows (leading dimension n + 3, the rows beyond n never read: NaN), filled with
// values of mixed sign and size.
std::vector<double> test_columns(int n, int columns, int seed) {
  const int ld = n + 3;
  std::vector<double> m(static_cast<std::size_t>(ld) * columns, std::numeric_limits<double>::quiet_NaN());
  unsigned state = 2654435761u * static_cast<unsigned>(seed + 1);
  for (int j = 0; j < columns; ++j) {
    for (int t = 0; t < n; ++t) {
      // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same columns on each
      // platform with 32-bit unsigned.
      state = state * 1664525u + 1013904223u;
      // The upper 24 bits of the state divided by 2^24 lie in [0, 1); subtracting 0.5 gives both
      // signs.
      const double unit = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
      // The exponent runs from -6 to 6, so values are scaled by 1/64 up to 64 and stay within 32
      // in size. The mixed sizes make rounding and cancellation matter in the sums.
      m[static_cast<std::size_t>(j) * ld + t] = unit * std::ldexp(1.0, static_cast<int>(state % 13) - 6);
    }
  }
  return m;
}

TEST_F(FpGuard, LowerCrossProductsMatchDotProductsInLongDouble) {
  // Shapes around the block of 128 rows and the pass of 512 terms, one column, no rows.
  const struct {
    int n, columns;
  } shapes[] = {{1, 1}, {5, 1}, {37, 127}, {37, 128}, {29, 129}, {50, 300}, {1100, 131}, {0, 4}};
  for (const auto& shape : shapes) {
    const int ld = shape.n + 3;
    const std::vector<double> a = test_columns(shape.n, shape.columns, 1);
    const std::vector<double> b = test_columns(shape.n, shape.columns, 2);
    const std::size_t packed_size = static_cast<std::size_t>(shape.columns) * (shape.columns + 1) / 2;
    // Prefilled with -7, so an entry that the kernel does not write stands out. With no rows the
    // bound below is 0, and each entry must then become exactly 0.
    std::vector<double> packed(packed_size, -7.0);
    lower_cross_products(a.data(), b.data(), ld, shape.n, shape.columns, packed.data());
    for (int i = 0; i < shape.columns; ++i) {
      for (int j = 0; j <= i; ++j) {
        long double sum = 0.0L, magnitude = 0.0L;
        for (int t = 0; t < shape.n; ++t) {
          // Entry (i, j) of A'B is column i of a times column j of b. The product is formed in
          // long double, so the reference has a smaller rounding error than the kernel where that
          // type is wider than double.
          const long double product = static_cast<long double>(a[i * ld + t]) * b[j * ld + t];
          sum += product;
          magnitude += std::fabs(product);
        }
        // The bound grows with the sum of absolute products and not with the result, because terms
        // that cancel leave a small sum carrying the rounding error of the large ones.
        const double bound = 4.0 * shape.n * std::numeric_limits<double>::epsilon() * static_cast<double>(magnitude);
        // Also catches a read beyond row n: the padding is not-a-number, which would spread to the
        // entry, and a comparison with it fails.
        ASSERT_NEAR(packed[packed_lower_index(i, j)], static_cast<double>(sum), bound)
            << "n=" << shape.n << " columns=" << shape.columns << " entry (" << i << ", " << j << ")";
      }
    }
  }
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(FpGuard, LowerCrossProductsReportWhatDotProductsPerEntryReport) {
  // Three columns of two rows, a then b; only the lower triangle's products count.
  struct ReportCase {
    const char* name;
    std::vector<double> a, b;
    std::vector<std::uint32_t> raised;
  };
  // In the first case entry (1, 1) holds 1e300 * 1e300, on the diagonal and so part of the result.
  // In the second, entry (1, 0) holds infinity times 0. In the third, the product of the two 1e300
  // values belongs to entry (0, 2), above the diagonal, and must not be reported.
  const ReportCase cases[] = {
      {"overflow in the lower triangle", {1, 1, 1e300, 1, 1, 1}, {1, 1, 1e300, 1, 1, 1},
       {kExceptionFltOverflow}},
      {"invalid in the lower triangle", {1, 1, kInf, 1, 1, 1}, {0, 1, 1, 1, 1, 1},
       {kExceptionFltInvalidOperation}},
      {"overflow above the diagonal only", {1e300, 0, 1, 1, 1, 1}, {1, 1, 1, 1, 1e300, 0}, {}},
      {"a missing value passes quietly", {missing_value(), 1, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 6}, {}},
  };
  const std::uint32_t caller = 0x1F80 | 0x6000 | 0x20;  // round toward zero, precision flag set
  for (const ReportCase& c : cases) {
    g_raised.clear();
    std::vector<double> packed(6, -7.0);
    _mm_setcsr(caller);
    lower_cross_products(c.a.data(), c.b.data(), 2, 2, 3, packed.data());
    const std::uint32_t after = _mm_getcsr();
    _mm_setcsr(saved_);
    EXPECT_EQ(after, caller) << c.name;
    EXPECT_EQ(g_raised, c.raised) << c.name;
    // The values of a dot product per entry, not-a-number and infinity where it gives them.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j <= i; ++j) {
        // Computed after the saved environment is back, so the overflowing entry is expected to be
        // infinity. The kernel ran under round-toward-zero and must give the same, not the largest
        // finite value.
        const double expected = c.a[2 * i] * c.b[2 * j] + c.a[2 * i + 1] * c.b[2 * j + 1];
        const double got = packed[packed_lower_index(i, j)];
        // Not-a-number is unequal to itself, so such entries need their own check.
        if (std::isnan(expected)) {
          EXPECT_TRUE(std::isnan(got)) << c.name << " (" << i << ", " << j << ")";
        } else {
          EXPECT_EQ(got, expected) << c.name << " (" << i << ", " << j << ")";
        }
      }
    }
  }
}

// Runs each test once per CPU path. The forced path is global state and is reset afterwards, so
// that other tests get the normal choice.
class VectorKernels : public ::testing::TestWithParam<CpuPath> {
 protected:
  void SetUp() override { force_cpu_path(GetParam()); }
  void TearDown() override { reset_cpu_path(); }
};

// The order of addition shows in the result. Near 1e16 doubles are 2 apart, so both pair sums,
// 1e16 + 1 and -1e16 + 1, lose the 1 and the total is 0. Adding term by term would give 1, and
// summing odd and even positions separately would give 2.
TEST_P(VectorKernels, DotProductAddsPairSumsFromTheLeft) {
  double x[] = {1e16, 1, -1e16, 1};
  double y[] = {1, 1, 1, 1};
  EXPECT_EQ(dot_product(x, y, 4), 0.0);
  double odd_x[] = {1, 2, 3, 4, 5};
  double odd_y[] = {5, 4, 3, 2, 1};
  // 5 + 8 + 9 + 8 + 5 = 35, where the fifth term has no partner and must still be added.
  EXPECT_EQ(dot_product(odd_x, odd_y, 5), 35.0);
  EXPECT_EQ(dot_product(odd_x, odd_y, 0), 0.0);
}

TEST_P(VectorKernels, ScaledAdditionCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {1, 2, 3, 7}) {
    // x starts as not-a-number. Multiplying it by 0 still gives not-a-number, so a kernel that
    // reads x when the factor is 0 spoils its result.
    std::vector<double> y(n), x(n, nan), z(n, -5.0);
    for (int i = 0; i < n; ++i) y[i] = i + 0.5;
    std::vector<double> y0 = y;
    daxpy_checked(y.data(), x.data(), n, 0.0);
    EXPECT_EQ(y, y0) << "daxpy alpha 0 must not read x, n=" << n;
    axpy_into(y.data(), y.data(), x.data(), n, 0.0);
    EXPECT_EQ(y, y0) << "in-place alpha 0, n=" << n;
    axpy_into(z.data(), y.data(), x.data(), n, 0.0);
    EXPECT_EQ(z, y0) << "three-operand alpha 0 copies y, n=" << n;

    std::vector<double> ones(n, 1.0);
    for (int i = 0; i < n; ++i) x[i] = i;
    // Has to run before the in-place addition on the next line, which overwrites the y that both
    // start from.
    axpy_into(z.data(), y.data(), x.data(), n, 2.0);
    daxpy_checked(y.data(), x.data(), n, 2.0);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(z[i], i + 0.5 + 2.0 * i);
      EXPECT_EQ(y[i], z[i]);
    }
  }
}

TEST_P(VectorKernels, StridedAndPackedRowProducts) {
  double x[] = {3, 100, 100};
  double y[] = {1, 2, 3};
  // With stride 0 the first element is used for each term: 3 * (1 + 2 + 3) = 18. A kernel that
  // stepped forward would pick up the 100s.
  EXPECT_EQ(dot_strided(x, 0, y, 3), 18.0);
  EXPECT_EQ(dot_strided(x, 1, y, 0), 0.0);
  // Order-4 packed matrix with element (i, j) = 10 i + j for j <= i.
  double a[10];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) a[i * (i + 1) / 2 + j] = 10 * i + j;
  double v[] = {1, 10, 100, 1000};
  // Row 2: A(2,0), A(2,1), A(2,2), then A(3,2) = 32 read down column 2.
  EXPECT_EQ(packed_row_dot(a + 3, 2, v, 4), 20 + 210 + 2200 + 32000);
  // A length of 2 stops before the diagonal: 20*1 + 21*10.
  EXPECT_EQ(packed_row_dot(a + 3, 2, v, 2), 20 + 210);
  EXPECT_EQ(packed_row_dot(a + 3, 2, v, 0), 0.0);
}

TEST_P(VectorKernels, ScaleAndSum) {
  std::vector<double> x = {1, -2, 4, 8, 16};
  // Source and destination are the same array, so this covers scaling in place. The factor 0.5 is
  // exact, which allows the comparisons without a tolerance.
  scale_vector(x.data(), x.data(), 5, 0.5);
  EXPECT_EQ(x, (std::vector<double>{0.5, -1, 2, 4, 8}));
  EXPECT_EQ(sum_vector(x.data(), 5), 13.5);
  EXPECT_EQ(sum_vector(x.data(), 0), 0.0);
}

TEST_P(VectorKernels, UpperCrossProductRowsMatchLongDoubleWhateverRowsACallCovers) {
  // Shapes around the pass of 512 terms and the tile's two rows and two columns; the rows
  // taken all in one call, then in runs of 1, 3 and 32 rows from an odd first row.
  const struct {
    int n, columns;
  } shapes[] = {{1, 1}, {5, 2}, {127, 33}, {128, 32}, {129, 31}, {511, 6}, {512, 5}, {513, 7}, {1100, 9}, {0, 3}};
  // The path not under test, used at the end of each shape to compare the two builds.
  const CpuPath other = GetParam() == CpuPath::wide ? CpuPath::generic : CpuPath::wide;
  for (const auto& shape : shapes) {
    SCOPED_TRACE("n=" + std::to_string(shape.n) + " columns=" + std::to_string(shape.columns));
    const int ld = shape.n + 3;
    const std::vector<double> a = test_columns(shape.n, shape.columns, 3);
    const std::vector<double> b = test_columns(shape.n, shape.columns, 4);
    const auto size = static_cast<std::size_t>(shape.columns) * shape.columns;
    std::vector<double> whole(size, -7.0);
    upper_cross_product_rows(a.data(), b.data(), ld, shape.n, shape.columns, 0, shape.columns, whole.data());
    for (int i = 0; i < shape.columns; ++i) {
      for (int j = 0; j < shape.columns; ++j) {
        const double got = whole[static_cast<std::size_t>(i) * shape.columns + j];
        // The output is a full square, but elements left of the diagonal belong to the caller and
        // must keep the prefilled -7.
        if (j < i) {
          ASSERT_EQ(got, -7.0) << "(" << i << ", " << j << ") below the diagonal was written";
          continue;
        }
        long double sum = 0.0L, magnitude = 0.0L;
        for (int t = 0; t < shape.n; ++t) {
          const long double product = static_cast<long double>(a[i * ld + t]) * b[j * ld + t];
          sum += product;
          magnitude += std::fabs(product);
        }
        const double bound = 4.0 * shape.n * std::numeric_limits<double>::epsilon() * static_cast<double>(magnitude);
        ASSERT_NEAR(got, static_cast<double>(sum), bound) << "entry (" << i << ", " << j << ")";
      }
    }
    for (const int run : {1, 3, 32}) {
      // Beginning at row 1 pairs the rows differently from the full call, which begins at row 0,
      // so a tile's result may not depend on its neighbor row. With a single column there is no
      // row 1, and the loop begins at 0.
      for (int first = shape.columns > 1 ? 1 : 0; first < shape.columns; first += run) {
        // The last run is cut at the final row: 33 columns in runs of 32 from row 1 fill one run
        // exactly, while 9 columns give a run of 8.
        const int rows = std::min(run, shape.columns - first);
        std::vector<double> part(static_cast<std::size_t>(rows) * shape.columns, -7.0);
        upper_cross_product_rows(a.data(), b.data(), ld, shape.n, shape.columns, first, rows, part.data());
        for (int r = 0; r < rows; ++r) {
          for (int j = first + r; j < shape.columns; ++j) {
            // Row r of the part is row first + r of the matrix, at full width. The values must be
            // equal and not just close, so splitting the rows among calls cannot change a result.
            ASSERT_EQ(part[static_cast<std::size_t>(r) * shape.columns + j],
                      whole[static_cast<std::size_t>(first + r) * shape.columns + j])
                << "runs of " << run << ", entry (" << first + r << ", " << j << ")";
          }
        }
      }
    }
    std::vector<double> in_other(size, -7.0);
    force_cpu_path(other);
    upper_cross_product_rows(a.data(), b.data(), ld, shape.n, shape.columns, 0, shape.columns, in_other.data());
    // Goes back to the parameter's path before the next shape; otherwise its main result would
    // come from the wrong build.
    force_cpu_path(GetParam());
    EXPECT_EQ(in_other, whole) << "the other build";
  }
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, VectorKernels,
                         ::testing::Values(CpuPath::generic, CpuPath::wide),
                         [](const auto& info) {
                           return info.param == CpuPath::wide ? "wide" : "generic";
                         });

}  // namespace
