// Estimates, tests, p-values and confidence limits of inference records: the degenerate
// rows (unusable variance, DF 0 or missing, invalid alpha, rank 0, zero rows) and the
// computed statistics against base R (make_references.R -> references.csv).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inference/inference_record.h"
#include "qor/abi/missing_value.h"
#include "numeric/packed_kernels.h"
#include "qor/abi/matrix_extension.h"
#include "reference_file.h"

namespace {

using qor::abi::MatrixMethods;
using qor::abi::MatrixObject;

// Each line after the first is split at its first comma into a key and a number. std::stod throws
// on text that is not a number, so a malformed value stops the loading instead of becoming 0.
std::map<std::string, double> load_references() {
  std::map<std::string, double> values;
  std::ifstream in = qor::testing::open_reference("tests/inference/references.csv");
  std::string line;
  // The first line is the header and is dropped, since its second field would not convert.
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    values[line.substr(0, comma)] = std::stod(line.substr(comma + 1));
  }
  // The count is of distinct keys, because a repeated key overwrites its earlier value in the map.
  // Adding or removing a reference means changing the 23 as well.
  qor::testing::require_rows(values.size(), 23, "references.csv");
  return values;
}

// The function-local static reads the file once, on first use, and the tests in the same process
// share the result.
const std::map<std::string, double>& reference() {
  static const std::map<std::string, double> values = load_references();
  return values;
}

// An unknown key is recorded as a failure and yields 0.0, so the end iterator is never
// dereferenced and the rest of the case still runs.
double reference_value(const std::string& key) {
  auto it = reference().find(key);
  EXPECT_NE(it, reference().end()) << key;
  return it == reference().end() ? 0.0 : it->second;
}

// Equations whose L C L' is computed densely from a stated symmetric C.
struct DenseEquations {
  std::vector<double> c;  // n x n by rows
  int n;
  MatrixMethods methods{};
  MatrixObject object{};
};

// Entry (i, j) is the sum of l_ia * C_ab * l_jb over all a and b, for j up to i only, since the
// product is symmetric. For the row {1, -1, 0} and kC this is 4 - 1 - 1 + 3 = 5.
int32_t dense_lcl(MatrixObject* m, const double* l, double* packed, int32_t rows, int32_t) {
  auto* eq = static_cast<DenseEquations*>(m->internal);
  int n = eq->n;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) s += l[i * n + a] * eq->c[a * n + b] * l[j * n + b];
      packed[packed_index(i, j)] = s;
    }
  return 0;
}

// The object points back into eq, so eq must stay at its address afterwards. A second call on the
// same eq replaces the matrix while pointers to eq->object stay valid.
void open_equations(DenseEquations* eq, std::vector<double> c, int n) {
  eq->c = std::move(c);
  eq->n = n;
  eq->methods.mx_lcl = dense_lcl;
  eq->object.methods = &eq->methods;
  eq->object.internal = eq;
}

// C is stated in full and must be symmetric, because only the lower triangle of L C L' is formed
// from it.
const std::vector<double> kC = {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2};
const std::vector<double> kB = {1.2, -0.7, 2.1};

// The vector is taken by value, so scaling leaves the shared kC and kB as they are.
std::vector<double> scaled(std::vector<double> v, double f) {
  for (double& x : v) x *= f;
  return v;
}

// A missing value is a NaN, which equals nothing, so its kind is compared instead. The isnan test
// keeps an ordinary number from passing by chance.
bool is_special(double x, char letter) {
  return missing_kind(x) == missing_kind(special_missing_value(letter)) && std::isnan(x);
}
bool is_dot(double x) { return std::isnan(x) && missing_kind(x) == kMissingByteDot; }

// The tolerance is relative above 1 and absolute below it. An expected 1000 allows 1e-7, while an
// expected 0.001 still allows 1e-10. Callers therefore divide very small or large results by their
// unit first, or the check would be too loose or depend on the scale.
void expect_near_rel(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, 1e-10 * std::max(1.0, std::fabs(expected))) << what;
}

// One estimate row of estimate_inference.
struct EstimateCase {
  const char* name;
  double estimate;
  double variance;
  double df;
  double alpha;
  // When false, the statistic is referred to the normal distribution and the DF of 10 in the row
  // has no influence on the expected values.
  bool t_flag;
  // Expectations: a reference key prefix for computed rows, else the special outcome.
  const char* reference_prefix;
  // plus_inf and minus_inf are an estimate that is not zero over a variance of zero.
  // all_missing_df is 0 over 0, where even the DF is cleared, and no_p keeps the t value but has
  // no usable DF to refer it to.
  enum Outcome { computed, plus_inf, minus_inf, all_missing, all_missing_df, negative_var, no_p }
      outcome;
  const char* alpha_expect;  // "0.05", "same", "missing"
  double unit = 1.0;         // the estimate's units: the reference's estimate, SE and limits times this
};

// The computed rows share one calculation: the variance 0.64 gives a standard error of 0.8, and
// 2.5 / 0.8 = 3.125. In units of 1e-6 the variance is 0.64e-12, below the record's tolerance of
// 1e-12, and the t value must still be 3.125.
const EstimateCase kEstimateCases[] = {
    {"t on 10 DF", 2.5, 0.64, 10, 0.05, true, "t_df10", EstimateCase::computed, "same"},
    {"alpha 0 becomes 0.05", 2.5, 0.64, 10, 0.0, true, "t_df10", EstimateCase::computed, "0.05"},
    {"alpha 1.5 becomes 0.05", 2.5, 0.64, 10, 1.5, true, "t_df10", EstimateCase::computed, "0.05"},
    {"z statistic", 2.5, 0.64, 10, 0.05, false, "z", EstimateCase::computed, "same"},
    // The estimate and variance of "t on 10 DF" in units of 1e-6 and 1e6 of the estimate: a
    // variance below SINGRES is still one (the slope of a covariate in units of 1e5, say).
    {"t on 10 DF, small units", 2.5e-6, 0.64e-12, 10, 0.05, true, "t_df10", EstimateCase::computed, "same", 1e-6},
    {"t on 10 DF, large units", 2.5e6, 0.64e12, 10, 0.05, true, "t_df10", EstimateCase::computed, "same", 1e6},
    {"zero variance, estimate 3", 3.0, 0.0, 10, 0.05, true, nullptr, EstimateCase::plus_inf, "missing"},
    {"zero variance, estimate -3", -3.0, 0.0, 10, 0.05, true, nullptr, EstimateCase::minus_inf, "missing"},
    {"zero variance, estimate 3e-15", 3e-15, 0.0, 10, 0.05, true, nullptr, EstimateCase::plus_inf, "missing"},
    {"zero variance, estimate 0", 0.0, 0.0, 10, 0.05, true, nullptr, EstimateCase::all_missing_df, "missing"},
    {"negative variance", 2.5, -1.0, 10, 0.05, true, nullptr, EstimateCase::negative_var, "missing"},
    {"DF 0", 2.5, 0.64, 0, 0.05, true, nullptr, EstimateCase::no_p, "same"},
    {"DF missing", 2.5, 0.64, missing_value(), 0.05, true, nullptr, EstimateCase::no_p, "same"},
    {"DF .I", 2.5, 0.64, special_missing_value('I'), 0.05, true, nullptr, EstimateCase::no_p, "same"},
};

TEST(EstimateInference, CaseTable) {
  for (const auto& c : kEstimateCases) {
    SCOPED_TRACE(c.name);
    InferenceRecord r{};
    double est = c.estimate, var = c.variance;
    // The record holds pointers to these locals. No solution is set, so the estimate comes from
    // the cell itself.
    r.estimate_cell = &est;
    r.variance_cell = &var;
    r.df = c.df;
    r.alpha = c.alpha;
    r.t_statistic = c.t_flag;
    r.confidence_limits = 1;
    r.tolerance = 1e-12;
    estimate_inference(&r, 0);
    EXPECT_EQ(r.estimate, c.estimate);
    std::string alpha(c.alpha_expect);
    if (alpha == "0.05") {
      EXPECT_EQ(r.alpha, 0.05);
    } else if (alpha == "same") {
      EXPECT_EQ(r.alpha, c.alpha);
    } else {
      // With a variance that is zero or negative no limits can be formed, and alpha is cleared
      // along with them.
      EXPECT_TRUE(is_dot(r.alpha));
    }
    switch (c.outcome) {
      case EstimateCase::computed: {
        std::string p(c.reference_prefix);
        // The standard error and limits scale with the unit and are divided by it. The t value,
        // its square and the p-value have no unit and are compared directly.
        expect_near_rel(r.standard_error / c.unit, 0.8, "se");
        expect_near_rel(r.t_value, 3.125, "t");
        expect_near_rel(r.statistic, 3.125 * 3.125, "t squared");
        expect_near_rel(r.p_value, reference_value(p + ".p"), "p");
        expect_near_rel(r.lower / c.unit, reference_value(p + ".lower"), "lower");
        expect_near_rel(r.upper / c.unit, reference_value(p + ".upper"), "upper");
        break;
      }
      case EstimateCase::plus_inf:
      case EstimateCase::minus_inf: {
        char letter = c.outcome == EstimateCase::plus_inf ? 'I' : 'M';
        EXPECT_EQ(r.standard_error, 0.0);
        EXPECT_TRUE(is_special(r.t_value, letter));
        // The squared statistic carries the same letter as t, so for an estimate of -3 it is .M
        // and not the .I that squaring would suggest.
        EXPECT_TRUE(is_special(r.statistic, letter));
        EXPECT_EQ(r.p_value, 0.0);
        // The DF is kept here, unlike in the case where the estimate is zero too.
        EXPECT_EQ(r.df, 10.0);
        EXPECT_TRUE(is_dot(r.lower) && is_dot(r.upper) && is_dot(r.chi_square_p_value));
        break;
      }
      case EstimateCase::all_missing_df:
        EXPECT_TRUE(is_dot(r.standard_error) && is_dot(r.t_value) && is_dot(r.statistic));
        EXPECT_TRUE(is_dot(r.p_value) && is_dot(r.df));
        break;
      case EstimateCase::negative_var:
        EXPECT_TRUE(is_dot(r.standard_error) && is_dot(r.t_value) && is_dot(r.p_value));
        // A negative variance clears the results but keeps the DF, which is what separates it from
        // zero over zero.
        EXPECT_EQ(r.df, 10.0);
        EXPECT_TRUE(is_dot(r.lower) && is_dot(r.upper));
        break;
      case EstimateCase::no_p:
        expect_near_rel(r.t_value, 3.125, "t still reported");
        EXPECT_TRUE(is_dot(r.p_value));
        EXPECT_TRUE(is_dot(r.lower) && is_dot(r.upper));
        break;
      default:
        break;
    }
  }
}

TEST(EstimateInference, TakesTheEstimateFromTheSolutionAndHonoursAlphaAndLimitFlags) {
  struct Case {
    const char* name;
    double alpha;
    bool limits;
    const char* lower_key;  // null: lower limit missing
  } cases[] = {{"alpha 0.10", 0.10, true, "t_df10_alpha10.lower"},
               {"alpha missing", missing_value(), true, nullptr},
               {"no limits wanted", 0.05, false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double solution[] = {0.0, 2.5};
    // 99 is a marker: estimate_inference with index 1 must overwrite it with solution[1] = 2.5, in
    // the cell as well as in the record.
    double est = 99.0, var = 0.64;
    InferenceRecord r{};
    r.solution = solution;
    r.estimate_cell = &est;
    r.variance_cell = &var;
    r.df = 10;
    r.alpha = c.alpha;
    r.t_statistic = 1;
    r.confidence_limits = c.limits;
    r.tolerance = 1e-12;
    estimate_inference(&r, 1);
    EXPECT_EQ(est, 2.5);
    EXPECT_EQ(r.estimate, 2.5);
    if (c.lower_key)
      expect_near_rel(r.lower, reference_value(c.lower_key), "lower");
    else
      EXPECT_TRUE(is_dot(r.lower) && is_dot(r.upper));
  }
}

// A record over the three-coefficient equations kC with solution kB.
struct HypothesisFixture {
  // The record below points into these members, so a fixture is built in place and must not be
  // copied or moved.
  DenseEquations eq;
  std::vector<double> l;
  std::vector<double> estimate;
  std::vector<double> variance;
  std::vector<double> work;
  std::vector<char> status;
  InferenceRecord r{};

  HypothesisFixture(std::vector<double> rows, int g, const std::vector<double>& b,
                    int status_length) {
    open_equations(&eq, kC, 3);
    l = std::move(rows);
    // Sizes are at least 1 so that a record with no rows still gets valid buffers.
    estimate.assign(std::max(g, 1), 0.0);
    // The variance is a packed triangle, so two rows need 2 * 3 / 2 = 3 values.
    variance.assign(std::max(g * (g + 1) / 2, 1), 0.0);
    work.assign(2 * std::max(g, 1), 0.0);
    // The extra character past the stated length is a sentinel, and the case table checks that it
    // is still 'x' after the test.
    status.assign(status_length + 1, 'x');
    r.rows = g;
    r.coefficients = 3;
    r.l_rows = l.data();
    r.equations = &eq.object;
    // The solution is borrowed, so the vector passed as b has to outlive the fixture.
    r.solution = b.data();
    r.estimate_cell = estimate.data();
    r.variance_cell = variance.data();
    r.sweep_work = work.data();
    r.pivot_status = status.data();
    r.pivot_status_length = status_length;
    r.tolerance = 1.110223024625157e-12;
    r.alpha = 0.05;
  }
};

// For the two rows L b = (1.9, -2.8) and L C L' = {5, -2.3, 4.6} packed, with determinant 17.71.
// The Wald statistic is then 31.334 / 17.71, about 1.769, and F is that over the rank of 2, about
// 0.885.
TEST(HypothesisTest, TestFormCaseTable) {
  const double kMissing = missing_value();
  const std::vector<double> nan_b = {missing_value(), -0.7, 2.1};
  struct Case {
    const char* name;
    std::vector<double> rows;
    int g;
    double df;
    double scale;
    bool chisq;
    int status_length;
    const std::vector<double>* b;
    // The numerator DF is the rank, not the row count. The rows {1, 0, 0} and {2, 0, 0} give L C
    // L' = {4, 8, 16}; after the first pivot 16 - 8 * 8 / 4 = 0 is left, so the rank is 1 and F
    // equals the Wald statistic.
    double num_df;      // NaN: missing
    const char* f_key;  // null: F missing; "W/rank" keys below
    const char* p_key;  // null: p missing
    const char* chisq_p_key;
  } cases[] = {
      {"two rows, F on 15 DF, CHISQ", {1, -1, 0, 0, 1, -1}, 2, 15, kMissing, true, 4, &kB, 2,
       "two_rows.F", "two_rows.p", "two_rows.chisq_p"},
      {"no CHISQ: statistic and its p missing", {1, -1, 0, 0, 1, -1}, 2, 15, kMissing, false, 4,
       &kB, 2, "two_rows.F", "two_rows.p", nullptr},
      {"DF missing: chi-square p-value", {1, -1, 0, 0, 1, -1}, 2, kMissing, kMissing, false, 4,
       &kB, 2, "two_rows.F", "two_rows.chisq_p", nullptr},
      {"DF .I: chi-square p-value", {1, -1, 0, 0, 1, -1}, 2, special_missing_value('I'), kMissing,
       false, 4, &kB, 2, "two_rows.F", "two_rows.chisq_p", nullptr},
      {"DF 0: p missing", {1, -1, 0, 0, 1, -1}, 2, 0, kMissing, false, 4, &kB, 2, "two_rows.F",
       nullptr, nullptr},
      {"scaled by the residual variance", {1, -1, 0, 0, 1, -1}, 2, 15, 2.5, false, 4, &kB, 2,
       "scaled.F", "scaled.p", nullptr},
      {"dependent rows: rank 1", {1, 0, 0, 2, 0, 0}, 2, 15, kMissing, false, 4, &kB, 1, "rank1.W",
       "rank1.p", nullptr},
      {"more rows than the status string", {1, -1, 0, 0, 1, -1}, 2, 15, kMissing, false, 1, &kB,
       2, "two_rows.F", "two_rows.p", nullptr},
      {"rank 0", {0, 0, 0, 0, 0, 0}, 2, 15, kMissing, true, 4, &kB, kMissing, nullptr, nullptr,
       nullptr},
      {"missing solution value: no p-value of 0", {1, -1, 0, 0, 1, -1}, 2, 15, kMissing, true, 4,
       &nan_b, 2, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HypothesisFixture fx(c.rows, c.g, *c.b, c.status_length);
    fx.r.df = c.df;
    fx.r.chi_square = c.chisq;
    hypothesis_test(&fx.r, c.scale);
    // At rank 0 there is nothing to test, and the denominator DF of 15 is cleared together with
    // the numerator DF.
    if (std::isnan(c.num_df)) {
      EXPECT_TRUE(is_dot(fx.r.numerator_df));
      EXPECT_TRUE(is_dot(fx.r.df));
    } else {
      EXPECT_EQ(fx.r.numerator_df, c.num_df);
    }
    if (c.f_key)
      expect_near_rel(fx.r.t_value, reference_value(c.f_key), "F");
    else
      EXPECT_TRUE(is_dot(fx.r.t_value));
    if (c.p_key)
      expect_near_rel(fx.r.p_value, reference_value(c.p_key), "p");
    else
      EXPECT_TRUE(is_dot(fx.r.p_value));
    // These two fields depend on the CHISQ request alone. When the DF is missing, the main p-value
    // is a chi-square one, yet both fields stay missing without the request.
    if (c.chisq_p_key) {
      expect_near_rel(fx.r.statistic, reference_value("two_rows.W"), "Wald");
      expect_near_rel(fx.r.chi_square_p_value, reference_value(c.chisq_p_key), "chi-square p");
    } else {
      EXPECT_TRUE(is_dot(fx.r.statistic));
      EXPECT_TRUE(is_dot(fx.r.chi_square_p_value));
    }
    EXPECT_EQ(fx.status[c.status_length], 'x') << "status string overrun";
  }
}

TEST(HypothesisTest, EstimateFormCaseTable) {
  struct Case {
    const char* name;
    std::vector<double> row;
    std::vector<double> c;
    std::vector<double> b;
    double df;
    int sidedness;
    bool t_flag;
    // Scaling b by u and C by u * u leaves t unchanged: with u = 1e-7 the estimate is 1.9e-7, the
    // variance 5e-14, and t is still 1.9 / sqrt(5), about 0.85.
    double unit = 1.0;  // b in these units (C in their square): the reference's estimate, SE, limits times it
  } cases[] = {
      {"t on 15 DF", {1, -1, 0}, kC, kB, 15, 0, true},
      {"t on 15 DF, b in units of 1e-7", {1, -1, 0}, scaled(kC, 1e-14), scaled(kB, 1e-7), 15, 0, true, 1e-7},
      {"t on 15 DF, b in units of 1e7", {1, -1, 0}, scaled(kC, 1e14), scaled(kB, 1e7), 15, 0, true, 1e7},
      {"one-sided, t = -2 on 12 DF", {1, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {-2, 0, 0}, 12, 1,
       true},
      {"zero variance, estimate 3", {1, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 1}, {3, 0, 0}, 10, 0,
       true},
      {"zero variance, estimate 3e-15", {1, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 1}, {3e-15, 0, 0}, 10, 0,
       true},
      // 0.1 + 0.2 - 0.3 is 5.6e-17 in doubles: rounding of terms of size 0.6, an estimate of 0.
      {"zero variance, terms that cancel", {1, 1, -1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0.1, 0.2, 0.3}, 10, 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HypothesisFixture fx(c.row, 1, c.b, 4);
    // The fixture starts with kC, and this call puts the case's own matrix in its place. The
    // record already points to the same equations object and needs no update.
    open_equations(&fx.eq, c.c, 3);
    fx.r.df = c.df;
    fx.r.sidedness = c.sidedness;
    fx.r.t_statistic = c.t_flag;
    fx.r.confidence_limits = 1;
    hypothesis_test(&fx.r, missing_value());
    EXPECT_TRUE(is_dot(fx.r.statistic)) << "no CHISQ: statistic cleared";
    // The expectations are chosen by the text of the case name, so renaming a case can move it to
    // another branch.
    if (std::string(c.name).starts_with("t on 15 DF")) {
      expect_near_rel(fx.r.estimate / c.unit, reference_value("row_t.estimate"), "estimate");
      expect_near_rel(fx.estimate[0] / c.unit, reference_value("row_t.estimate"), "estimate cell");
      expect_near_rel(fx.r.standard_error / c.unit, reference_value("row_t.se"), "se");
      expect_near_rel(fx.r.t_value, reference_value("row_t.t"), "t");
      expect_near_rel(fx.r.p_value, reference_value("row_t.p"), "p");
      expect_near_rel(fx.r.lower / c.unit, reference_value("row_t.lower"), "lower");
      expect_near_rel(fx.r.upper / c.unit, reference_value("row_t.upper"), "upper");
    } else if (std::string(c.name) == "zero variance, terms that cancel") {
      EXPECT_TRUE(is_dot(fx.r.standard_error) && is_dot(fx.r.t_value) && is_dot(fx.r.p_value));
      EXPECT_TRUE(is_dot(fx.r.df));
    } else if (c.sidedness == 1) {
      expect_near_rel(fx.r.t_value, -2.0, "t");
      // Side 1 takes the upper tail, so t = -2 has a p-value above one half, and only a lower
      // bound exists.
      expect_near_rel(fx.r.p_value, reference_value("one_sided.p"), "upper-tail p");
      expect_near_rel(fx.r.lower, reference_value("one_sided.lower"), "lower bound");
      EXPECT_TRUE(is_dot(fx.r.upper));
    } else {
      EXPECT_EQ(fx.r.standard_error, 0.0);
      // An estimate of 3e-15 lands here with the estimate of 3: it comes from a single term, so no
      // cancellation can explain its size, and it counts as different from zero.
      EXPECT_TRUE(is_special(fx.r.t_value, 'I'));
      EXPECT_EQ(fx.r.p_value, 0.0);
      EXPECT_EQ(fx.r.df, 10.0);
    }
  }
}

// The estimate cell and the sweep workspace are optional in the test form: with both null, F and p
// must equal those of the first case in the table above.
TEST(HypothesisTest, TestFormWithoutWriterBuffersStillComputes) {
  HypothesisFixture fx({1, -1, 0, 0, 1, -1}, 2, kB, 4);
  fx.r.df = 15;
  fx.r.estimate_cell = nullptr;
  fx.r.sweep_work = nullptr;
  hypothesis_test(&fx.r, missing_value());
  expect_near_rel(fx.r.t_value, reference_value("two_rows.F"), "F");
  expect_near_rel(fx.r.p_value, reference_value("two_rows.p"), "p");
}

// The DF of 15 and the CHISQ request are set on purpose, to show that with no rows neither
// survives into the results.
TEST(HypothesisTest, ZeroRowsLeaveEveryResultAndTheDfMissing) {
  HypothesisFixture fx({}, 0, kB, 4);
  fx.r.df = 15;
  fx.r.chi_square = 1;
  hypothesis_test(&fx.r, missing_value());
  for (double x : {fx.r.standard_error, fx.r.t_value, fx.r.statistic, fx.r.p_value, fx.r.df,
                   fx.r.lower, fx.r.upper, fx.r.chi_square_p_value})
    EXPECT_TRUE(is_dot(x));
}

}  // namespace
