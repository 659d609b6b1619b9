// Edges of the checked power and exponential: the exact outcomes stated for them (zeros,
// exceptions, the missing value, underflow without subnormals) and accuracy against values
// computed with mpmath at 50 digits (reference/exp_pow_reference.csv, from exp_pow_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/structured_exception.h"
#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"

namespace {

// Codes raised since the last SetUp, in order. The recorder gets nothing but the code, so its
// record has to live outside the fixture.
std::vector<std::uint32_t> g_raised;
// Returns to its caller, so a checked function goes on after raising and its substitute result can
// be tested together with the code.
void record_exception(std::uint32_t code) { g_raised.push_back(code); }

class CheckedMath : public ::testing::Test {
 protected:
  void SetUp() override {
    g_raised.clear();
    set_structured_exception_handler(&record_exception);
  }
  // Takes the recorder out so that it does not stay installed after the test.
  void TearDown() override { set_structured_exception_handler(nullptr); }
};

// Says how a result is judged. Only exactly reads the value of the case; missing, positive_zero
// and largest_double carry their expected result in themselves.
enum class Expect { exactly, missing, positive_zero, smallest_normal_range, largest_double };

struct PowCase {
  const char* name;
  double x, y;
  Expect kind;
  double value;
  std::uint32_t raised;  // 0: none
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const PowCase& c, std::ostream* os) { *os << c.name; }

// Overflow has two outcomes: 1.5 to the power 2147483648 (2^31, one past the int32 range) raises
// and gives the largest double, while 10 to the power 400.5 gives a missing value and raises
// nothing. Underflow is silent in both forms. A negative base with exponent 3e9 counts as a
// negative-base error although 3e9 is integral. The exponent -2147483648 is there because its
// negation does not fit an int32.
const PowCase kPowCases[] = {
    {"zero_to_zero", 0.0, 0.0, Expect::exactly, 1.0, 0},
    {"zero_to_negative", 0.0, -2.0, Expect::positive_zero, 0, 0},
    {"negative_zero_to_three", -0.0, 3.0, Expect::positive_zero, 0, 0},
    {"two_to_minus_three", 2.0, -3.0, Expect::exactly, 0.125, 0},
    {"minus_two_cubed", -2.0, 3.0, Expect::exactly, -8.0, 0},
    {"minus_two_to_half", -2.0, 0.5, Expect::largest_double, 0, kExceptionNegativeBasePower},
    {"negative_base_huge_exponent", -2.0, 3e9, Expect::largest_double, 0, kExceptionNegativeBasePower},
    {"large_exponent_overflow", 1.5, 2147483648.0, Expect::largest_double, 0, kExceptionFltOverflow},
    {"large_exponent_underflow", 0.5, 4294967296.0, Expect::positive_zero, 0, 0},
    {"non_integral_overflow", 10.0, 400.5, Expect::missing, 0, 0},
    {"non_integral_underflow", 10.0, -400.5, Expect::positive_zero, 0, 0},
    {"four_to_half", 4.0, 0.5, Expect::exactly, 2.0, 0},
    {"power_zero_of_nonzero", -3.5, 0.0, Expect::exactly, 1.0, 0},
    {"int32_min_exponent", 1.0, -2147483648.0, Expect::exactly, 1.0, 0},
    {"infinity_positive_power", INFINITY, 2.5, Expect::exactly, INFINITY, 0},
    {"infinity_negative_power", INFINITY, -2.5, Expect::positive_zero, 0, 0},
};

class PowEdges : public CheckedMath, public ::testing::WithParamInterface<PowCase> {};

TEST_P(PowEdges, GivesTheStatedOutcome) {
  const PowCase& c = GetParam();
  double r = pow_checked(c.x, c.y);
  switch (c.kind) {
    case Expect::exactly: EXPECT_EQ(r, c.value); break;
    case Expect::missing:
      EXPECT_TRUE(is_missing(r));
      EXPECT_EQ(missing_kind(r), kMissingByteDot);
      break;
    case Expect::positive_zero:
      // Equality also holds for -0.0, so the sign bit needs its own check.
      EXPECT_EQ(r, 0.0);
      EXPECT_FALSE(std::signbit(r));
      break;
    case Expect::largest_double: EXPECT_EQ(r, 1.7976931348623157e308); break;
    case Expect::smallest_normal_range: break;
  }
  if (c.raised == 0) {
    EXPECT_TRUE(g_raised.empty());
  } else {
    // Exactly one code may be raised; the assertion stops here so that the next line never reads
    // an empty vector.
    ASSERT_EQ(g_raised.size(), 1u);
    EXPECT_EQ(g_raised[0], c.raised);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowEdges, ::testing::ValuesIn(kPowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckedMath, ExpEdges) {
  EXPECT_EQ(exp_checked(0.0), 1.0);
  EXPECT_EQ(exp_checked(1e-25), 1.0);
  // The logarithm of the smallest normal double is about -708.39641853, so this argument lies just
  // below it and the one at the edge just above; results under it become zero instead of
  // subnormal.
  double below = exp_checked(-708.3964186);
  EXPECT_EQ(below, 0.0);
  EXPECT_FALSE(std::signbit(below));
  double edge = exp_checked(-708.3964185);
  EXPECT_TRUE(std::isnormal(edge));
  EXPECT_NEAR(edge / 2.2250738585072014e-308, 1.0, 1e-6);
  EXPECT_TRUE(g_raised.empty());
  // The largest finite result belongs to an argument of about 709.7827, so 709.8 overflows.
  exp_checked(709.8);
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_EQ(g_raised[0], kExceptionFltOverflow);
}

TEST_F(CheckedMath, IntegralPowersBySquaringAreExactForDyadicBases) {
  EXPECT_EQ(pow_checked(0.5, 10.0), 1.0 / 1024.0);
  EXPECT_EQ(pow_checked(-0.5, -3.0), -8.0);
  // Not a dyadic base, but exact as well: 3 * 81 = 243, and each factor is a small integer.
  EXPECT_EQ(pow_checked(3.0, 5.0), 243.0);
}

struct Reference {
  std::string function;
  double x, y, value;
};

// A file that cannot be opened gives no rows, which the caller's count check catches. Lines that
// are empty or start with # are skipped.
std::vector<Reference> read_reference() {
  std::vector<Reference> rows;
  std::ifstream in(std::string(QOR_TEST_SOURCE_DIR) + "/tests/foundation/reference/exp_pow_reference.csv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    Reference r;
    std::string x, y, v;
    std::getline(ss, r.function, ',');
    std::getline(ss, x, ',');
    std::getline(ss, y, ',');
    std::getline(ss, v, ',');
    r.x = std::stod(x);
    // std::stod throws on an empty field, so exp rows need a number for y too, although the
    // comparison ignores it.
    r.y = std::stod(y);
    r.value = std::stod(v);
    rows.push_back(r);
  }
  return rows;
}

TEST_F(CheckedMath, AgreesWithHighPrecisionReference) {
  std::vector<Reference> rows = read_reference();
  // Without the exact count, the loop below would pass on an empty file.
  ASSERT_EQ(rows.size(), 22u) << "reference file missing or changed";
  for (const Reference& r : rows) {
    double got = r.function == "exp" ? exp_checked(r.x) : pow_checked(r.x, r.y);
    // The exponential reduces its argument in one step, r = x - k ln 2, with ln 2 rounded to
    // a double and k ln 2 rounded once: r carries an absolute error up to about
    // ulp(x) / 2 + k * 2.3e-17, which becomes the relative error of the result.
    double t = r.function == "exp" ? r.x : r.y * std::log(r.x);
    // Half an ulp of t is at most 1.11e-16 |t|, and k * 2.3e-17 with k = |t| / ln 2 adds about
    // 3.3e-17 |t|; 1.6e-16 covers their sum. The constant 2e-15 keeps a margin near t = 0. For |t|
    // = 700 the tolerance is about 1.14e-13.
    double tolerance = 2e-15 + std::fabs(t) * 1.6e-16;
    EXPECT_NEAR(got / r.value, 1.0, tolerance) << r.function << "(" << r.x << ", " << r.y << ")";
  }
  EXPECT_TRUE(g_raised.empty());
}

}  // namespace
