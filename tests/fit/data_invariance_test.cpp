// Estimates do not depend on the units of the response, a constant added to it or the order of
// the rows, beyond rounding. Through the built runner, peer data sets are written again with the
// response times 1e-8 ... 1e8, plus 1e6 or 1e8, and with their rows shuffled; the covariance
// parameters must scale by s^2 and the Type III F values stay, to 1e-8 relative, the shifted
// fits are the fit of the data as it is, and a shuffled fit must give the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using runner_step::column_numbers;
using runner_step::run_step;

struct Case {
  const char* name;
  const char* data;      // data set under tests/peers/data
  const char* response;  // its column scaled
  const char* program;   // with DATA placeholder
  int correlation_row = -1;  // a CovParms row that does not scale with the response
  bool rows_movable = true;  // REPEATED subjects must stay contiguous: no shuffle
  double tolerance = 1e-8;   // relative, parameters and F
  bool tilted = false;       // slopes data with a slope of its own per subject (see tilt)
  bool scaled = true;        // in the test of the response's units
  const char* folder = "tests/peers/data";  // where the data set is, from the source tree
  std::size_t moved = 1;     // leading ParameterEstimates rows a constant added to y moves
};

// Per-subject slopes added to the slopes data (times t): the correlation of intercepts and
// slopes falls to 0.99998, its Cholesky diagonal stays on its bound, and the fit starts from a
// G far from it.
constexpr double kTilt[] = {1.3812, -0.9208, 0.4604, -1.8416, 1.151, -0.4604, 0.2302,
                            -1.3812, 0.9208, -0.6906, 1.6114, -0.2302, 0.6906, -1.151};
double tilt(const std::vector<std::string>& header, const std::vector<std::string>& cells) {
  const auto s = std::find(header.begin(), header.end(), "s") - header.begin();
  const auto t = std::find(header.begin(), header.end(), "t") - header.begin();
  const int subject = std::stoi(cells[static_cast<std::size_t>(s)].substr(1)) - 1;
  return kTilt[subject] * std::stod(cells[static_cast<std::size_t>(t)]);
}

// Random intercept and slope (UN), a split plot with missing cells tested by Type III F, and
// REPEATED structures whose parameters are in the response's units: UN over five times (its
// Cholesky factor bounded below) and AR(1) with the residual variance.
const Case kCases[] = {
    {.name = "repeated_un", .data = "repeated", .response = "y",
     .program = "proc tovarin data=DATA; class id trt time; model y = trt time trt*time; "
                "repeated time / subject=id type=un; test trt time trt*time; run;",
     .rows_movable = false},
    {.name = "bodyweight_ar1", .data = "bodyweight", .response = "weight",
     .program = "proc tovarin data=DATA; class Rat Diet Visit; model weight = Time Diet Time*Diet; "
                "repeated Visit / subject=Rat type=ar(1); test Time Diet Time*Diet; run;",
     .correlation_row = 0, .rows_movable = false},
    // Intercepts and slopes whose correlation is 1: G is singular at the optimum, where the
    // analytic gradient carries noise and the last steps use differences of objective values,
    // whose rounding leaves about 5e-8 of the parameters.
    {.name = "slopes_boundary_corr", .data = "slopes", .response = "y",
     .program = "proc tovarin data=DATA; class s; model y = t; random int t / subject=s type=un; run;",
     .tolerance = 1e-7},
    {.name = "slopes_near_singular", .data = "slopes", .response = "y",
     .program = "proc tovarin data=DATA; class s; model y = t; random int t / subject=s type=un; run;",
     .tolerance = 3e-7, .tilted = true, .scaled = false},
    {"sleepstudy_un", "sleepstudy", "Reaction",
     "proc tovarin data=DATA; class Subject; model Reaction = Days; "
     "random intercept Days / subject=Subject type=un; run;"},
    {"oats_missing", "oats_missing", "yield",
     "proc tovarin data=DATA; class Block Variety nitro; model yield = Variety nitro Variety*nitro; "
     "random Block Block*Variety; test Variety nitro Variety*nitro; run;"},
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
  return out;
}

std::string join(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
  return out;
}

// Reads a peer CSV (no quoted cells) as its header and rows.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "m8" for 1e-8, "p4" for 1e4: names the data set written at that scale.
std::string scale_tag(double s) {
  const long power = std::lround(std::log10(s));
  return (power < 0 ? "m" : "p") + std::to_string(std::labs(power));
}

std::string program_for(const Case& c, const std::string& data) {
  std::string p = c.program;
  p.replace(p.find("DATA"), 4, data);
  return p;
}

class DataInvariance : public runner_step::StepFolder {
 protected:
  DataInvariance() : StepFolder("qor_data_invariance_") {}

  // Writes DATA_TAG.csv: the data set with its response times `scale` plus `shift`, rows in
  // `order`.
  std::string write_variant(const Case& c, const std::string& tag, double scale, std::uint32_t shuffle_seed,
                            double shift = 0.0) {
    std::vector<std::string> lines = read_lines(fs::path(QOR_SOURCE_DIR) / c.folder / (std::string(c.data) + ".csv"));
    EXPECT_GT(lines.size(), 6u) << c.data;
    if (lines.empty()) return {};
    const std::vector<std::string> header = split(lines[0]);
    const auto column = std::find(header.begin(), header.end(), c.response) - header.begin();
    EXPECT_LT(static_cast<std::size_t>(column), header.size());
    std::vector<std::string> rows(lines.begin() + 1, lines.end());
    if (shuffle_seed != 0) std::shuffle(rows.begin(), rows.end(), std::mt19937(shuffle_seed));
    const std::string name = std::string(c.data) + "_" + tag;
    std::ofstream out(dir_ / (name + ".csv"));
    out << lines[0] << "\n";
    for (const std::string& row : rows) {
      std::vector<std::string> cells = split(row);
      char buf[64];
      const double y = std::stod(cells[static_cast<std::size_t>(column)]) + (c.tilted ? tilt(header, cells) : 0.0);
      std::snprintf(buf, sizeof buf, "%.17g", y * scale + shift);
      cells[static_cast<std::size_t>(column)] = buf;
      out << join(cells) << "\n";
    }
    return name;
  }

  // Writes DATA_COLUMN.csv: the data set with `shift`'s column (or its indicator of a level)
  // times its factor added to the response.
  template <typename Shift>
  std::string write_column_shifted(const Case& c, const Shift& shift) {
    std::vector<std::string> lines = read_lines(fs::path(QOR_SOURCE_DIR) / c.folder / (std::string(c.data) + ".csv"));
    EXPECT_GT(lines.size(), 6u) << c.data;
    if (lines.empty()) return {};
    const std::vector<std::string> header = split(lines[0]);
    const auto response = std::find(header.begin(), header.end(), c.response) - header.begin();
    const auto added = std::find(header.begin(), header.end(), shift.column) - header.begin();
    EXPECT_LT(static_cast<std::size_t>(response), header.size());
    EXPECT_LT(static_cast<std::size_t>(added), header.size());
    const std::string name = std::string(c.data) + "_plus_" + shift.column;
    std::ofstream out(dir_ / (name + ".csv"));
    out << lines[0] << "\n";
    for (std::size_t r = 1; r < lines.size(); ++r) {
      std::vector<std::string> cells = split(lines[r]);
      const std::string& x = cells[static_cast<std::size_t>(added)];
      const double value = shift.level != nullptr ? (x == shift.level ? 1.0 : 0.0) : std::stod(x);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", std::stod(cells[static_cast<std::size_t>(response)]) + shift.factor * value);
      cells[static_cast<std::size_t>(response)] = buf;
      out << join(cells) << "\n";
    }
    return name;
  }

  runner_step::StepRun fit(const Case& c, const std::string& data) {
    return run_step(dir_, data, program_for(c, data), dir_);
  }

  // The fit of the data plus 1e6 and plus 1e8 is the fit of the data as it is.
  void expect_same_fit_when_shifted(const Case& c);
};

double relative(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

TEST_F(DataInvariance, CovarianceParametersScaleWithTheSquareOfTheResponse) {
  for (const Case& c : kCases) {
    if (!c.scaled) continue;
    const auto reference = fit(c, write_variant(c, "unit", 1.0, 0));
    ASSERT_EQ(reference.exit_status, 0) << reference.listing;
    const std::vector<double> cov = column_numbers(reference.doc, "CovParms", "Estimate");
    const std::vector<double> f = column_numbers(reference.doc, "Tests3", "FValue");
    ASSERT_FALSE(cov.empty());
    for (double s : {1e-8, 1e-4, 1e4, 1e8}) {
      const std::string tag = scale_tag(s);
      SCOPED_TRACE(std::string(c.name) + " times " + tag);
      const auto run = fit(c, write_variant(c, tag, s, 0));
      ASSERT_EQ(run.exit_status, 0) << run.listing;
      const std::vector<double> scaled = column_numbers(run.doc, "CovParms", "Estimate");
      ASSERT_EQ(scaled.size(), cov.size());
      for (std::size_t i = 0; i < cov.size(); ++i) {
        const double unit = static_cast<int>(i) == c.correlation_row ? 1.0 : s * s;
        EXPECT_LT(relative(scaled[i] / unit, cov[i]), c.tolerance) << i;
      }
      const std::vector<double> fs_scaled = column_numbers(run.doc, "Tests3", "FValue");
      ASSERT_EQ(fs_scaled.size(), f.size());
      for (std::size_t i = 0; i < f.size(); ++i) EXPECT_LT(relative(fs_scaled[i], f[i]), c.tolerance) << i;
    }
  }
}

// Over twenty orders of magnitude of the response's units, REPEATED structures (whose
// parameters are in those units) and a random intercept and slope: covariance parameters
// scale by s^2 (a Cholesky factor's elements by s), fixed effects by s, and -2 Res Log
// Likelihood moves by (N - rank X) ln s^2, each within 1e-6 relative of the fit in the data's
// own units. The fits must say they converged, and converge where the unscaled fit does.
struct WideCase {
  Case base;
  double df;           // N - rank X
  bool factor = false;  // CovParms rows are Cholesky factor elements (scale by s)
};

const WideCase kWideCases[] = {
    {{.name = "un12_un", .data = "un12", .response = "y",
      .program = "proc tovarin data=DATA; class s t; model y = x / solution; repeated t / subject=s type=un; run;",
      .rows_movable = false, .folder = "tests/fit/data"},
     58.0},
    {{.name = "un12_chol", .data = "un12", .response = "y",
      .program = "proc tovarin data=DATA; class s t; model y = x / solution; repeated t / subject=s type=chol; run;",
      .rows_movable = false, .folder = "tests/fit/data"},
     58.0, true},
    {{.name = "sleepstudy_un", .data = "sleepstudy", .response = "Reaction",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; "
                 "random intercept Days / subject=Subject type=un; run;"},
     178.0},
};

double fit_statistic(const nlohmann::json& doc, const std::string& label) {
  const nlohmann::json* fit = find_run_table(doc, "FitStatistics");
  if (fit == nullptr) return NAN;
  for (const nlohmann::json& row : (*fit)["rows"]) {
    if (cell_text(row[0]) == label) return cell_number(row[1]);
  }
  return NAN;
}

double minus2_res_log_likelihood(const nlohmann::json& doc) { return fit_statistic(doc, "-2 Res Log Likelihood"); }

TEST_F(DataInvariance, FitsOverTwentyOrdersOfMagnitudeOfTheResponse) {
  for (const WideCase& w : kWideCases) {
    const Case& c = w.base;
    const auto reference = fit(c, write_variant(c, "unit", 1.0, 0));
    ASSERT_EQ(reference.exit_status, 0) << reference.listing;
    const std::vector<double> cov = column_numbers(reference.doc, "CovParms", "Estimate");
    const std::vector<double> fixed = column_numbers(reference.doc, "ParameterEstimates", "Estimate");
    const double criterion = minus2_res_log_likelihood(reference.doc);
    ASSERT_FALSE(cov.empty());
    ASSERT_FALSE(fixed.empty());
    for (double s : {1e-10, 1e-5, 1e5, 1e10}) {
      const std::string tag = scale_tag(s);
      SCOPED_TRACE(std::string(c.name) + " times " + tag);
      const auto run = fit(c, write_variant(c, tag, s, 0));
      ASSERT_EQ(run.exit_status, 0) << run.listing;
      EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "Status"), std::vector<double>{0.0});
      const std::vector<double> scaled = column_numbers(run.doc, "CovParms", "Estimate");
      ASSERT_EQ(scaled.size(), cov.size());
      for (std::size_t i = 0; i < cov.size(); ++i) {
        const double unit = w.factor ? s : s * s;
        // An element that is 0 in the data's units (an off-diagonal factor element at 0, say)
        // is compared on the scale of the largest.
        const double largest = *std::max_element(cov.begin(), cov.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_LT(std::fabs(scaled[i] / unit - cov[i]) / std::max(std::fabs(cov[i]), 1e-6 * std::fabs(largest)), 1e-6) << i;
      }
      const std::vector<double> fixed_scaled = column_numbers(run.doc, "ParameterEstimates", "Estimate");
      ASSERT_EQ(fixed_scaled.size(), fixed.size());
      for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_LT(relative(fixed_scaled[i] / s, fixed[i]), 1e-6) << i;
      const double moved = criterion + w.df * std::log(s * s);
      EXPECT_LT(relative(minus2_res_log_likelihood(run.doc), moved), 1e-6);
    }
  }
}

// sleepstudy with an unstructured residual covariance over the ten days (fifty-five
// parameters) from 1e-6 to 1e10 times the response, against the REML optimum in the data's
// units (bounds_reference.R: nlme's gls, finished by BFGS on the criterion written out):
// -2 Res Log Likelihood is the peer's moved by (N - rank X) ln s^2, UN's covariances the peer's
// times s^2, CHOL's factor the Cholesky factor of the peer's matrix times s, the fixed effects
// the peer's times s; and each scaled fit, with the inverse Cholesky root of R (RCI), is the
// fit in the data's units, to 1e-6.
TEST_F(DataInvariance, RepeatedUnstructuredInAnyUnitsOfTheResponse) {
  std::ifstream in(fs::path(QOR_SOURCE_DIR) / "tests/fit/data/bounds_reference.json");
  const nlohmann::json ref = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(ref.contains("sleepstudy_un"));
  const nlohmann::json& peer = ref["sleepstudy_un"];
  const std::vector<double> v = peer["cov_parms"].get<std::vector<double>>();
  const std::vector<double> peer_fixed = peer["fixed"].get<std::vector<double>>();
  const double peer_criterion = peer["reml_criterion"].get<double>();
  constexpr int kDays = 10;
  constexpr double kResidualDf = 178.0;
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kDays * (kDays + 1) / 2));
  // The Cholesky factor of the peer's matrix, lower triangle by rows as CHOL's rows list it.
  std::vector<double> factor(v.size(), 0.0);
  auto at = [](int i, int j) { return static_cast<std::size_t>(i * (i + 1) / 2 + j); };
  for (int i = 0; i < kDays; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = v[at(i, j)];
      for (int k = 0; k < j; ++k) sum -= factor[at(i, k)] * factor[at(j, k)];
      factor[at(i, j)] = i == j ? std::sqrt(sum) : sum / factor[at(j, j)];
    }
  for (const char* type : {"un", "chol"}) {
    const bool chol = std::string(type) == "chol";
    const std::string program = std::string("proc tovarin data=DATA; class Subject Day; model Reaction = Days / solution; "
                                            "repeated Day / subject=Subject rci type=") + type + "; run;";
    const Case c{.name = type, .data = "sleepstudy_days", .response = "Reaction", .program = program.c_str(),
                 .rows_movable = false, .folder = "tests/fit/data"};
    std::vector<double> unit_cov, unit_fixed, unit_rci;
    double unit_criterion = NAN;
    for (double s : {1.0, 1e-6, 1e6, 1e10}) {
      const std::string tag = scale_tag(s);
      SCOPED_TRACE(std::string(type) + " times " + tag);
      const auto run = fit(c, write_variant(c, tag, s, 0));
      ASSERT_EQ(run.exit_status, 0) << run.listing;
      EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "Status"), std::vector<double>{0.0});
      const double moved = kResidualDf * std::log(s * s);
      const double criterion = minus2_res_log_likelihood(run.doc) - moved;
      EXPECT_LT(relative(criterion, peer_criterion), 1e-11);
      const std::vector<double> cov = column_numbers(run.doc, "CovParms", "Estimate");
      ASSERT_EQ(cov.size(), v.size());
      const std::vector<double> fixed = column_numbers(run.doc, "ParameterEstimates", "Estimate");
      ASSERT_EQ(fixed.size(), peer_fixed.size());
      const double unit = chol ? s : s * s;
      for (std::size_t i = 0; i < cov.size(); ++i) {
        const double expected = chol ? factor[i] : v[i];
        EXPECT_LT(std::fabs(cov[i] / unit - expected) / std::max(std::fabs(expected), 0.05 * std::fabs(v[0])), 1e-4) << i;
      }
      for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_LT(relative(fixed[i] / s, peer_fixed[i]), 1e-7) << i;
      // The first subject's inverse Cholesky root of R, column by column.
      std::vector<double> rci;
      for (int j = 1; j <= kDays; ++j) {
        const std::vector<double> col = column_numbers(run.doc, "InvCholR", "Col" + std::to_string(j));
        rci.insert(rci.end(), col.begin(), col.end());
      }
      ASSERT_EQ(rci.size(), static_cast<std::size_t>(kDays * kDays));
      if (s == 1.0) {
        unit_rci = rci;
        unit_cov = cov;
        unit_fixed = fixed;
        unit_criterion = criterion;
        continue;
      }
      EXPECT_LT(relative(criterion, unit_criterion), 1e-11);
      ASSERT_EQ(unit_cov.size(), cov.size());
      for (std::size_t i = 0; i < cov.size(); ++i) EXPECT_LT(relative(cov[i] / unit, unit_cov[i]), 1e-6) << i;
      for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_LT(relative(fixed[i] / s, unit_fixed[i]), 1e-6) << i;
      const double rci_scale = std::fabs(unit_rci[0]);
      for (std::size_t i = 0; i < rci.size(); ++i) EXPECT_LT(std::fabs(rci[i] * s - unit_rci[i]) / rci_scale, 1e-6) << i;
    }
  }
}

// A constant added to the response changes nothing but the Intercept (and what it enters, the
// LS-means), which moves by the constant: REPEATED structures of every kind, with complete and
// incomplete subjects, a RANDOM term beside them, WEIGHT, GROUP= and subjects enough for the
// passes to run on threads. Each of 1e6 and 1e8 added (the response is of order 10 to 400)
// must give the covariance parameters, -2 Res Log Likelihood and F values of the data as it
// is, its fixed effects and LS-means to 1e-7 of their standard errors (the Intercept and the
// LS-means moved by the constant, and the constant's own rounding allowed), and the same
// standard errors, all to 1e-7 relative, after iterations with the same evaluations.
const Case kShiftCases[] = {
    {.name = "bodyweight_ar1", .data = "bodyweight", .response = "weight",
     .program = "proc tovarin data=DATA; class Rat Diet Visit; model weight = Time Diet Time*Diet / solution; "
                "repeated Visit / subject=Rat type=ar(1); test Time Diet Time*Diet; lsmeans Diet; run;"},
    {.name = "bodyweight_ar1_weighted", .data = "bodyweight", .response = "weight",
     .program = "proc tovarin data=DATA; class Rat Diet Visit; model weight = Time Diet / solution; weight Time; "
                "repeated Visit / subject=Rat type=ar(1); test Time Diet; run;"},
    {.name = "repeated_un", .data = "repeated", .response = "y",
     .program = "proc tovarin data=DATA; class id trt time; model y = trt time trt*time / solution; "
                "repeated time / subject=id type=un; test trt time trt*time; lsmeans trt; run;"},
    {.name = "repeated_vc_group", .data = "repeated", .response = "y",
     .program = "proc tovarin data=DATA; class id trt time; model y = trt time trt*time / solution; "
                "repeated time / subject=id group=trt type=vc; test trt time trt*time; run;"},
    {.name = "un12_chol", .data = "un12", .response = "y",
     .program = "proc tovarin data=DATA; class s t; model y = x / solution; repeated t / subject=s type=chol; run;",
     .folder = "tests/fit/data"},
    {.name = "centres_ar1", .data = "centres", .response = "y",
     .program = "proc tovarin data=DATA; class centre patient trt visit; model y = trt visit trt*visit / solution; "
                "random int / subject=centre; repeated visit / subject=patient(centre) type=ar(1); "
                "test trt visit trt*visit; lsmeans trt; run;"},
    {.name = "centres_un", .data = "centres", .response = "y",
     .program = "proc tovarin data=DATA; class centre patient trt visit; model y = trt visit trt*visit / solution; "
                "random int / subject=centre; repeated visit / subject=patient(centre) type=un; "
                "test trt visit trt*visit; run;"},
    {.name = "many_subjects_ar1", .data = "many_subjects", .response = "y",
     .program = "proc tovarin data=DATA; class subj trt time; model y = trt time / solution; "
                "repeated time / subject=subj type=ar(1); test trt time; run;"},
};

// Models without REPEATED, whose solves take the sums of the response less its mean: random
// intercept and slope (UN, VC, and UN with WEIGHT), a split plot, crossed and nested random
// effects, EM-REML, many subjects, and fixed effects alone (with and without WEIGHT). The same
// comparisons as for the REPEATED fits.
const Case kRandomShiftCases[] = {
    {.name = "sleepstudy_un", .data = "sleepstudy", .response = "Reaction",
     .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; "
                "random intercept Days / subject=Subject type=un; run;"},
    {.name = "sleepstudy_vc", .data = "sleepstudy", .response = "Reaction",
     .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; "
                "random intercept Days / subject=Subject; run;"},
    {.name = "bodyweight_un_weighted", .data = "bodyweight", .response = "weight",
     .program = "proc tovarin data=DATA; class Rat Diet; model weight = Time Diet / solution; weight Time; "
                "random int Time / subject=Rat type=un; test Time Diet; lsmeans Diet; run;"},
    {.name = "oats_splitplot", .data = "oats", .response = "yield",
     .program = "proc tovarin data=DATA; class Block Variety nitro; model yield = Variety nitro Variety*nitro / solution; "
                "random Block Block*Variety; test Variety nitro Variety*nitro; lsmeans Variety nitro; "
                "lsmeans Variety / diff=anom; run;"},
    {.name = "crossed_items", .data = "crossed", .response = "rt",
     .program = "proc tovarin data=DATA; class subj item cond; model rt = cond / solution; random subj item; "
                "test cond; lsmeans cond; run;"},
    {.name = "nested_sires", .data = "nested", .response = "gain",
     .program = "proc tovarin data=DATA; class stud sire; model gain = / solution; random stud sire(stud); run;"},
    {.name = "penicillin_emreml", .data = "penicillin", .response = "diameter",
     .program = "proc tovarin data=DATA method=emreml(xconv=1e-9); class plate sample; model diameter = / solution; "
                "random plate sample; run;"},
    {.name = "many_subjects_intercept", .data = "many_subjects", .response = "y",
     .program = "proc tovarin data=DATA; class subj trt time; model y = trt time / solution; "
                "random int / subject=subj; test trt time; lsmeans trt; run;"},
    {.name = "oats_fixed", .data = "oats", .response = "yield",
     .program = "proc tovarin data=DATA; class Block Variety nitro; model yield = Block Variety nitro Variety*nitro / solution; "
                "test Block Variety nitro Variety*nitro; lsmeans Variety; run;"},
    {.name = "bodyweight_fixed_weighted", .data = "bodyweight", .response = "weight",
     .program = "proc tovarin data=DATA; class Rat Diet; model weight = Time Diet Time*Diet / solution; weight Time; "
                "test Time Diet Time*Diet; lsmeans Diet; run;"},
};

void DataInvariance::expect_same_fit_when_shifted(const Case& c) {
  constexpr double kTolerance = 1e-7;
  const auto reference = fit(c, write_variant(c, "unit", 1.0, 0));
  ASSERT_EQ(reference.exit_status, 0) << reference.listing;
  const std::vector<double> cov = column_numbers(reference.doc, "CovParms", "Estimate");
  const std::vector<double> f = column_numbers(reference.doc, "Tests3", "FValue");
  const std::vector<double> fixed = column_numbers(reference.doc, "ParameterEstimates", "Estimate");
  const std::vector<double> fixed_se = column_numbers(reference.doc, "ParameterEstimates", "StdErr");
  const std::vector<double> means = column_numbers(reference.doc, "LSMeans", "Estimate");
  const std::vector<double> means_se = column_numbers(reference.doc, "LSMeans", "StdErr");
  const std::vector<double> differences = column_numbers(reference.doc, "Diffs", "Estimate");
  const std::vector<double> differences_se = column_numbers(reference.doc, "Diffs", "StdErr");
  const std::vector<double> status = column_numbers(reference.doc, "ConvergenceStatus", "Status");
  const std::vector<double> evaluations = column_numbers(reference.doc, "IterHistory", "Evaluations");
  const std::vector<double> changes = column_numbers(reference.doc, "IterHistory", "Change");
  // Fixed effects alone: the analysis of variance's sums of squares (corrected for the mean)
  // and R-square.
  const std::vector<double> anova = column_numbers(reference.doc, "OverallANOVA", "SS");
  const double r_square = fit_statistic(reference.doc, "R-Square");
  const double criterion = minus2_res_log_likelihood(reference.doc);
  ASSERT_FALSE(cov.empty());
  ASSERT_FALSE(fixed.empty());
  ASSERT_FALSE(std::isnan(criterion));
  EXPECT_TRUE(status.empty() || status == std::vector<double>{0.0}) << c.name;
  for (double shift : {1e6, 1e8}) {
    const std::string tag = "plus" + scale_tag(shift);
    SCOPED_TRACE(std::string(c.name) + " " + tag);
    const auto run = fit(c, write_variant(c, tag, 1.0, 0, shift));
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    // A fit of covariance parameters converged, as on the data; fixed effects alone have no
    // iterations to report.
    EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "Status"), status);
    // The same path: the starting values and every step are those of the data, so are the
    // evaluations each iteration takes. The last convergence test compares a change that is
    // down to the rounding of the data themselves (written at 1e8, a value keeps 1.5e-8 of its
    // units): at most one iteration more or less at the end, changing the objective only by
    // that rounding.
    const std::vector<double> shifted_evaluations = column_numbers(run.doc, "IterHistory", "Evaluations");
    const std::size_t common = std::min(shifted_evaluations.size(), evaluations.size());
    EXPECT_LE(std::max(shifted_evaluations.size(), evaluations.size()) - common, 1u);
    const std::vector<double>& longer_changes =
        shifted_evaluations.size() > evaluations.size() ? column_numbers(run.doc, "IterHistory", "Change") : changes;
    for (std::size_t i = common; i < longer_changes.size(); ++i) {
      EXPECT_LT(std::fabs(longer_changes[i]), 1e-12 * std::fabs(criterion)) << "IterHistory Change " << i;
    }
    EXPECT_TRUE(std::equal(evaluations.begin(), evaluations.begin() + static_cast<std::ptrdiff_t>(common),
                           shifted_evaluations.begin()))
        << "IterHistory Evaluations differ";
    EXPECT_LT(relative(minus2_res_log_likelihood(run.doc), criterion), kTolerance);
    const std::vector<double> shifted_cov = column_numbers(run.doc, "CovParms", "Estimate");
    ASSERT_EQ(shifted_cov.size(), cov.size());
    for (std::size_t i = 0; i < cov.size(); ++i) EXPECT_LT(relative(shifted_cov[i], cov[i]), kTolerance) << "CovParms " << i;
    const std::vector<double> shifted_f = column_numbers(run.doc, "Tests3", "FValue");
    ASSERT_EQ(shifted_f.size(), f.size());
    for (std::size_t i = 0; i < f.size(); ++i) EXPECT_LT(relative(shifted_f[i], f[i]), kTolerance) << "Tests3 " << i;
    const std::vector<double> shifted_anova = column_numbers(run.doc, "OverallANOVA", "SS");
    ASSERT_EQ(shifted_anova.size(), anova.size());
    for (std::size_t i = 0; i < anova.size(); ++i) EXPECT_LT(relative(shifted_anova[i], anova[i]), kTolerance) << "SS " << i;
    if (!std::isnan(r_square)) {
      EXPECT_LT(relative(fit_statistic(run.doc, "R-Square"), r_square), kTolerance);
    }
    // Estimates with their standard errors: the first `moved` rows move by the shift.
    // `exact`: the data's rounding only (differences of LS-means, in which no multiple of the
    // Intercept's solution is left).
    const auto compare = [&](const char* table, const std::vector<double>& estimate, const std::vector<double>& se,
                             std::size_t moved, bool exact = false) {
      const std::vector<double> got = column_numbers(run.doc, table, "Estimate");
      const std::vector<double> got_se = column_numbers(run.doc, table, "StdErr");
      ASSERT_EQ(got.size(), estimate.size()) << table;
      ASSERT_EQ(got_se.size(), se.size()) << table;
      for (std::size_t i = 0; i < estimate.size(); ++i) {
        const double expected = estimate[i] + (i < moved ? shift : 0.0);
        if (std::isnan(se[i])) {  // an aliased column: 0 in both fits
          EXPECT_EQ(got[i], expected) << table << " " << i;
          EXPECT_TRUE(std::isnan(got_se[i])) << table << " " << i;
          continue;
        }
        // The constant's rounding moves the rows that carry it, the data's own rounding (a
        // tenth of that) the others.
        const double rounding = (i < moved ? 1e-15 : 1e-16) * shift;
        EXPECT_LT(std::fabs(got[i] - expected), (exact ? 0.0 : kTolerance * se[i]) + rounding) << table << " " << i;
        EXPECT_LT(relative(got_se[i], se[i]), kTolerance) << table << " " << i;
      }
    };
    compare("ParameterEstimates", fixed, fixed_se, c.moved);
    compare("LSMeans", means, means_se, means.size());
    compare("Diffs", differences, differences_se, 0, true);
  }
}

// NOINT models whose first effect is CLASS only: its columns sum to the constant column, so a
// constant added to the response moves each of its levels' solutions by the constant (`moved`
// rows) and nothing else. REPEATED UN and AR(1) with and without a RANDOM term, a random
// intercept and slope (UN) and a split plot. The first effect's own test (that its level means
// are 0) depends on the constant and is left out.
const Case kNointShiftCases[] = {
    {.name = "repeated_un_noint", .data = "repeated", .response = "y",
     .program = "proc tovarin data=DATA; class id trt time; model y = trt time trt*time / noint solution; "
                "repeated time / subject=id type=un; test time trt*time; lsmeans trt; run;",
     .moved = 2},
    {.name = "centres_ar1_noint", .data = "centres", .response = "y",
     .program = "proc tovarin data=DATA; class centre patient trt visit; model y = trt visit trt*visit / noint solution; "
                "random int / subject=centre; repeated visit / subject=patient(centre) type=ar(1); "
                "test visit trt*visit; lsmeans trt; run;",
     .moved = 2},
    {.name = "bodyweight_un_noint", .data = "bodyweight", .response = "weight",
     .program = "proc tovarin data=DATA; class Rat Diet; model weight = Diet Time / noint solution; "
                "random int Time / subject=Rat type=un; test Time; lsmeans Diet; run;",
     .moved = 3},
    {.name = "oats_splitplot_noint", .data = "oats", .response = "yield",
     .program = "proc tovarin data=DATA; class Block Variety nitro; model yield = Variety nitro Variety*nitro / noint solution; "
                "random Block Block*Variety; test nitro Variety*nitro; lsmeans Variety nitro; run;",
     .moved = 3},
};

TEST_F(DataInvariance, ShiftedResponseGivesTheSameNointFit) {
  for (const Case& c : kNointShiftCases) expect_same_fit_when_shifted(c);
}

TEST_F(DataInvariance, ShiftedResponseGivesTheSameRepeatedFit) {
  for (const Case& c : kShiftCases) expect_same_fit_when_shifted(c);
}

TEST_F(DataInvariance, ShiftedResponseGivesTheSameFitWithoutRepeated) {
  for (const Case& c : kRandomShiftCases) expect_same_fit_when_shifted(c);
}

// Adding a multiple of a fixed-effect column to the response (y + X c) changes only the
// fixed-effect solutions, by c: REML's criterion, the covariance parameters and the standard
// errors are those of the data as it is. The fixed effects here carry far more of the response
// than its residuals do (a slope of 1e6 over days, 1000 times the age added to heights up to
// 64, a level raised by 1e5), so a criterion summed as y'R^-1y less b'rhs would lose its last
// digits to both sums. Every road of the fit: REPEATED UN, CHOL, AR(1) and VC with GROUP=, a
// RANDOM term beside REPEATED, a random intercept alone (the sparse solve), a random intercept
// and slope held as a relative factor (TYPE=UN), and EM-REML. Each must converge at the
// defaults, give -2 Res Log Likelihood within 1e-6 of the fit of the data as it is, its
// covariance parameters and standard errors within 1e-6 relative, and its fixed effects moved
// by c within 1e-6 of their standard errors (and the rounding of c itself).
struct ColumnShift {
  const char* column;           // the data set's column added to the response, times `factor`
  double factor;
  const char* level = nullptr;  // a CLASS level: the indicator of the column at it instead
};

struct FixedShiftCase {
  Case base;
  ColumnShift shift;
  std::vector<double> moves;  // per ParameterEstimates row, what c adds to it (rows beyond: 0)
};

// Loblolly's heights plus 1000 x age, with a mean per age: c sets the ages' effects to
// 1000 x (age - 25) and the Intercept (the last age's mean) to 25000.
const std::vector<double> kLoblollyMoves = {25000, -22000, -20000, -15000, -10000, -5000, 0};

const FixedShiftCase kFixedShiftCases[] = {
    {{.name = "loblolly_un", .data = "loblolly", .response = "height",
      .program = "proc tovarin data=DATA; class Seed age; model height = age / solution; "
                 "repeated age / subject=Seed type=un; run;"},
     {"age", 1000.0}, kLoblollyMoves},
    {{.name = "loblolly_chol", .data = "loblolly", .response = "height",
      .program = "proc tovarin data=DATA; class Seed age; model height = age / solution; "
                 "repeated age / subject=Seed type=chol; run;"},
     {"age", 1000.0}, kLoblollyMoves},
    {{.name = "loblolly_ar1", .data = "loblolly", .response = "height",
      .program = "proc tovarin data=DATA; class Seed age; model height = age / solution; "
                 "repeated age / subject=Seed type=ar(1); run;"},
     {"age", 1000.0}, kLoblollyMoves},
    {{.name = "repeated_vc_group", .data = "repeated", .response = "y",
      .program = "proc tovarin data=DATA; class id trt time; model y = trt time trt*time / solution; "
                 "repeated time / subject=id group=trt type=vc; run;"},
     {"trt", 1e5, "A"}, {0, 1e5}},
    {{.name = "bodyweight_ar1", .data = "bodyweight", .response = "weight",
      .program = "proc tovarin data=DATA; class Rat Diet Visit; model weight = Time Diet Time*Diet / solution; "
                 "repeated Visit / subject=Rat type=ar(1); run;"},
     {"Time", 1000.0}, {0, 1000}},
    {{.name = "centres_ar1", .data = "centres", .response = "y",
      .program = "proc tovarin data=DATA; class centre patient trt visit; model y = trt visit trt*visit / solution; "
                 "random int / subject=centre; repeated visit / subject=patient(centre) type=ar(1); run;"},
     {"trt", 1e5, "A"}, {0, 1e5}},
    {{.name = "sleepstudy_intercept", .data = "sleepstudy", .response = "Reaction",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; "
                 "random int / subject=Subject; run;"},
     {"Days", 1e6}, {0, 1e6}},
    {{.name = "sleepstudy_un", .data = "sleepstudy", .response = "Reaction",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; "
                 "random int Days / subject=Subject type=un; run;"},
     {"Days", 1e6}, {0, 1e6}},
    {{.name = "sleepstudy_emreml", .data = "sleepstudy", .response = "Reaction",
      .program = "proc tovarin data=DATA method=emreml; class Subject; model Reaction = Days / solution; "
                 "random int / subject=Subject; run;"},
     {"Days", 1e6}, {0, 1e6}},
};

TEST_F(DataInvariance, FixedEffectColumnsAddedToTheResponseMoveOnlyTheirSolutions) {
  for (const FixedShiftCase& k : kFixedShiftCases) {
    const Case& c = k.base;
    SCOPED_TRACE(c.name);
    const auto reference = fit(c, write_variant(c, "unit", 1.0, 0));
    ASSERT_EQ(reference.exit_status, 0) << reference.listing;
    EXPECT_EQ(column_numbers(reference.doc, "ConvergenceStatus", "Status"), std::vector<double>{0.0});
    const std::vector<double> cov = column_numbers(reference.doc, "CovParms", "Estimate");
    const std::vector<double> fixed = column_numbers(reference.doc, "ParameterEstimates", "Estimate");
    const std::vector<double> fixed_se = column_numbers(reference.doc, "ParameterEstimates", "StdErr");
    const double criterion = minus2_res_log_likelihood(reference.doc);
    ASSERT_FALSE(cov.empty());
    ASSERT_GE(fixed.size(), k.moves.size());
    ASSERT_FALSE(std::isnan(criterion));

    const auto run = fit(c, write_column_shifted(c, k.shift));
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "Status"), std::vector<double>{0.0});
    EXPECT_LT(std::fabs(minus2_res_log_likelihood(run.doc) - criterion), 1e-6);
    const std::vector<double> shifted_cov = column_numbers(run.doc, "CovParms", "Estimate");
    ASSERT_EQ(shifted_cov.size(), cov.size());
    for (std::size_t i = 0; i < cov.size(); ++i) EXPECT_LT(relative(shifted_cov[i], cov[i]), 1e-6) << "CovParms " << i;
    const std::vector<double> got = column_numbers(run.doc, "ParameterEstimates", "Estimate");
    const std::vector<double> got_se = column_numbers(run.doc, "ParameterEstimates", "StdErr");
    ASSERT_EQ(got.size(), fixed.size());
    ASSERT_EQ(got_se.size(), fixed_se.size());
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      const double move = i < k.moves.size() ? k.moves[i] : 0.0;
      if (std::isnan(fixed_se[i])) {  // an aliased column: 0 in both fits
        EXPECT_EQ(got[i], fixed[i]) << "ParameterEstimates " << i;
        continue;
      }
      EXPECT_LT(std::fabs(got[i] - (fixed[i] + move)), 1e-6 * fixed_se[i] + 1e-13 * std::fabs(move))
          << "ParameterEstimates " << i;
      EXPECT_LT(relative(got_se[i], fixed_se[i]), 1e-6) << "ParameterEstimates StdErr " << i;
    }
  }
}

// SIMPLE's statistics of variables far from 0: a covariate, the weight and the response at
// 1e8 plus multiples of 1/8 (every value and the means exact in a double) keep the standard
// deviation of their spread, as the same values without the 1e8 give it; the sum of squares
// less n times the squared mean would round it away (its terms near 1e17 carry units of 16).
TEST_F(DataInvariance, SimpleStatisticsOfVariablesFarFromZero) {
  const double offsets[] = {0, 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5};
  const std::size_t n = std::size(offsets);
  double sum = 0;
  for (double k : offsets) sum += k;
  double squares = 0;
  for (double k : offsets) squares += (k - sum / n) * (k - sum / n);
  const double spread = std::sqrt(squares / (n - 1)) / 8;
  const std::pair<double, const char*> bases[] = {{0.0, "far_none"}, {1e6, "far_1e6"}, {1e8, "far_1e8"}};
  for (const auto& [base, name] : bases) {
    SCOPED_TRACE(name);
    {
      std::ofstream out(dir_ / (std::string(name) + ".csv"));
      out << "y,x,w\n";
      char line[160];
      for (std::size_t i = 0; i < n; ++i) {
        const double v = base + offsets[i] / 8;
        const double y = base + offsets[(i + 5) % n] / 8;
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", y, v, v + 1);
        out << line;
      }
    }
    const auto run = run_step(dir_, name,
                              "proc tovarin data=" + std::string(name) + " simple; model y = x / solution; weight w; run;", dir_);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    const std::vector<double> mean = column_numbers(run.doc, "SimpleStatistics", "Mean");
    const std::vector<double> sd = column_numbers(run.doc, "SimpleStatistics", "StdDev");
    ASSERT_EQ(mean.size(), 3u) << run.listing;  // y, x, w
    ASSERT_EQ(sd.size(), 3u);
    EXPECT_NEAR(mean[1], base + sum / n / 8, 1e-15 * base + 1e-15);
    EXPECT_NEAR(mean[2], base + 1 + sum / n / 8, 1e-15 * base + 1e-15);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(sd[i], spread, 1e-14 * spread) << i;
  }
}

TEST_F(DataInvariance, ShuffledRowsGiveTheSameEstimates) {
  for (const Case& c : kCases) {
    if (!c.rows_movable) continue;
    SCOPED_TRACE(c.name);
    const auto reference = fit(c, write_variant(c, "ordered", 1.0, 0));
    ASSERT_EQ(reference.exit_status, 0) << reference.listing;
    const std::vector<double> a = column_numbers(reference.doc, "CovParms", "Estimate");
    ASSERT_FALSE(a.empty());
    for (std::uint32_t seed : {20261215u, 7u}) {
      const auto shuffled = fit(c, write_variant(c, "shuffled" + std::to_string(seed), 1.0, seed));
      ASSERT_EQ(shuffled.exit_status, 0) << shuffled.listing;
      const std::vector<double> b = column_numbers(shuffled.doc, "CovParms", "Estimate");
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_LT(relative(b[i], a[i]), c.tolerance) << seed << " " << i;
    }
  }
}

// REPEATED subjects must be next to each other, not in any order: with the subjects' blocks of
// rows moved about, the fit is the fit of the data as it is; with the rows shuffled, the step
// ends with the ERROR that names the SUBJECT= effect to sort by, and nothing is fitted.
TEST_F(DataInvariance, RepeatedSubjectsInAnyOrderGiveTheSameEstimates) {
  const std::pair<const char*, const char*> subjects[] = {{"repeated_un", "id"}, {"bodyweight_ar1", "Rat"}};
  for (const auto& [name, subject] : subjects) {
    const Case& c = *std::find_if(std::begin(kCases), std::end(kCases),
                                  [&](const Case& k) { return std::string(k.name) == name; });
    SCOPED_TRACE(c.name);
    const auto reference = fit(c, write_variant(c, "ordered", 1.0, 0));
    ASSERT_EQ(reference.exit_status, 0) << reference.listing;
    const std::vector<double> a = column_numbers(reference.doc, "CovParms", "Estimate");
    ASSERT_FALSE(a.empty());
    // The blocks of rows of each subject, in the data's order, then moved about.
    const std::vector<std::string> lines = read_lines(fs::path(QOR_SOURCE_DIR) / c.folder / (std::string(c.data) + ".csv"));
    const std::vector<std::string> header = split(lines[0]);
    const auto column = static_cast<std::size_t>(std::find(header.begin(), header.end(), subject) - header.begin());
    ASSERT_LT(column, header.size());
    std::vector<std::vector<std::string>> blocks;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (blocks.empty() || split(lines[i])[column] != split(blocks.back().front())[column]) blocks.emplace_back();
      blocks.back().push_back(lines[i]);
    }
    ASSERT_GT(blocks.size(), 2u);
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(20261217u));
    const std::string moved = std::string(c.data) + "_blocks_moved";
    {
      std::ofstream out(dir_ / (moved + ".csv"));
      out << lines[0] << "\n";
      for (const auto& block : blocks)
        for (const std::string& row : block) out << row << "\n";
    }
    const auto blocks_moved = fit(c, moved);
    ASSERT_EQ(blocks_moved.exit_status, 0) << blocks_moved.listing;
    const std::vector<double> b = column_numbers(blocks_moved.doc, "CovParms", "Estimate");
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_LT(relative(b[i], a[i]), c.tolerance) << i;

    const auto shuffled = fit(c, write_variant(c, "shuffled", 1.0, 20261217u));
    EXPECT_EQ(shuffled.exit_status, 2) << shuffled.listing;
    EXPECT_TRUE(column_numbers(shuffled.doc, "CovParms", "Estimate").empty());
    EXPECT_NE(shuffled.listing.find("but those of a subject of SUBJECT=" + std::string(subject) +
                                " have other subjects' observations between them: sort the data by " + subject),
              std::string::npos)
        << shuffled.listing;
  }
}

// Covariates and weights in any units. Each case writes its data set with one column times
// each factor: a covariate (the estimates and standard errors of the effects it enters then
// scale by the inverse factor, their t stays) or the weight (nothing but the residual
// variance's scale changes). The fixed effects' estimates, standard errors and t values, the
// Type III F values and, under BLUP=, the solutions of the data set must be those of the data
// as it is, within 1e-6 relative, after a fit that converged as it did; the data as it is
// gives the peer's numbers (units_reference.R: lm with x in units of 1e5 and of 1e-6, lme4 with
// weights that vary by row). The cases take every road: fixed effects alone (a covariate, and a
// COLLECTION effect of one), a random intercept, random slopes as VC, UN (relative factor) and
// CHOL under NOPROFILE, EM-REML, NOINT, the BLUP= solves DIRECT, IOC and IOD, REPEATED UN and
// AR(1) with and without RANDOM, and BY groups.
struct UnitsCase {
  Case base;                            // base.response: the column scaled
  std::vector<double> factors;
  std::vector<std::size_t> scaled_rows = {};  // ParameterEstimates rows of effects the covariate enters
  const char* reference = nullptr;      // its key in units_reference.json
  const char* solutions = nullptr;      // the BLUP= data set, whose second row is the covariate's
};

const std::vector<double> kCovariateFactors = {1e-8, 1e-6, 1e-4, 1e4, 1e6, 1e8};
const std::vector<double> kWeightFactors = {1e-10, 1e-5, 1e5, 1e10};

constexpr const char* kUnitsData = "tests/fit/data";

const UnitsCase kUnitsCases[] = {
    {{.name = "six_rows_x", .data = "six_rows", .response = "x",
      .program = "proc tovarin data=DATA; model y = x / solution; test x; run;", .folder = kUnitsData},
     kCovariateFactors, {1}, "six_rows"},
    // A covariate in units of 1e-6 as a constructed effect's column: times 1e-8 its values are
    // near 1e-14, which are entries of the design all the same.
    {{.name = "collection_small_x", .data = "six_rows_small", .response = "x",
      .program = "proc tovarin data=DATA; effect c = collection(x); model y = c / solution; test c; run;",
      .folder = kUnitsData},
     kCovariateFactors, {1}, "six_rows_small"},
    {{.name = "sleepstudy_days_fixed", .data = "sleepstudy", .response = "Days",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; random int / subject=Subject; "
                 "test Days; run;"},
     kCovariateFactors, {1}},
    {{.name = "sleepstudy_days_emreml", .data = "sleepstudy", .response = "Days",
      .program = "proc tovarin data=DATA method=emreml; class Subject; model Reaction = Days / solution; "
                 "random int / subject=Subject; test Days; run;"},
     kCovariateFactors, {1}},
    // Random slopes: their variances are in units of 1 / Days^2.
    {{.name = "sleepstudy_days_vc_slope", .data = "sleepstudy", .response = "Days",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; "
                 "random int Days / subject=Subject; test Days; run;"},
     kCovariateFactors, {1}},
    {{.name = "sleepstudy_days_un_slope", .data = "sleepstudy", .response = "Days",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; "
                 "random int Days / subject=Subject type=un; test Days; run;"},
     kCovariateFactors, {1}},
    {{.name = "sleepstudy_days_emreml_slope", .data = "sleepstudy", .response = "Days",
      .program = "proc tovarin data=DATA method=emreml; class Subject; model Reaction = Days / solution; "
                 "random int Days / subject=Subject; test Days; run;"},
     kCovariateFactors, {1}},
    {{.name = "chol_slope_noprofile", .data = "repeated_units", .response = "t",
      .program = "proc tovarin data=DATA noprofile; class id trt; model y = trt t / solution; "
                 "random int t / subject=id type=chol; test trt t; run;",
      .folder = kUnitsData},
     kCovariateFactors, {3}},
    {{.name = "sleepstudy_days_by", .data = "sleepstudy_weighted", .response = "Days",
      .program = "proc tovarin data=DATA; by g; class Subject; model Reaction = Days / solution; "
                 "random int Days / subject=Subject type=un; test Days; run;",
      .folder = kUnitsData},
     kCovariateFactors, {1, 3}},
    // The BLUP= solves of the equations at given parameters.
    {{.name = "blup_direct", .data = "sleepstudy", .response = "Days",
      .program = "proc tovarin data=DATA blup(method=direct)=sol; class Subject; model Reaction = Days; "
                 "random int / subject=Subject; parms (600) (650); run;"},
     kCovariateFactors, {}, nullptr, "sol"},
    {{.name = "blup_ioc", .data = "sleepstudy", .response = "Days",
      .program = "proc tovarin data=DATA blup(method=ioc)=sol; class Subject; model Reaction = Days; "
                 "random int / subject=Subject; parms (600) (650); run;"},
     kCovariateFactors, {}, nullptr, "sol"},
    {{.name = "blup_iod", .data = "sleepstudy", .response = "Days",
      .program = "proc tovarin data=DATA blup(method=iod)=sol; class Subject; model Reaction = Days; "
                 "random int / subject=Subject; parms (600) (650); run;"},
     kCovariateFactors, {}, nullptr, "sol"},
    {{.name = "repeated_un_covariate", .data = "repeated_units", .response = "t",
      .program = "proc tovarin data=DATA; class id trt time; model y = trt t / solution; "
                 "repeated time / subject=id type=un; test trt t; run;",
      .folder = kUnitsData},
     kCovariateFactors, {3}},
    {{.name = "bodyweight_ar1_covariate", .data = "bodyweight", .response = "Time",
      .program = "proc tovarin data=DATA; class Rat Diet Visit; model weight = Time Diet Time*Diet / solution; "
                 "repeated Visit / subject=Rat type=ar(1); test Time Diet Time*Diet; run;"},
     kCovariateFactors, {1, 5, 6, 7}},
    // Weights.
    {{.name = "weighted_intercept", .data = "sleepstudy_weighted", .response = "w",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; random int / subject=Subject; "
                 "weight w; test Days; run;",
      .folder = kUnitsData},
     kWeightFactors, {}, "sleepstudy_weighted"},
    {{.name = "weighted_un_slope", .data = "sleepstudy_weighted", .response = "w",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / solution; "
                 "random int Days / subject=Subject type=un; weight w; test Days; run;",
      .folder = kUnitsData},
     kWeightFactors},
    {{.name = "weighted_emreml", .data = "sleepstudy_weighted", .response = "w",
      .program = "proc tovarin data=DATA method=emreml; class Subject; model Reaction = Days / solution; "
                 "random int / subject=Subject; weight w; run;",
      .folder = kUnitsData},
     kWeightFactors},
    {{.name = "weighted_noint", .data = "sleepstudy_weighted", .response = "w",
      .program = "proc tovarin data=DATA; class Subject; model Reaction = Days / noint solution; "
                 "random int / subject=Subject; weight w; run;",
      .folder = kUnitsData},
     kWeightFactors},
    {{.name = "weighted_by", .data = "sleepstudy_weighted", .response = "w",
      .program = "proc tovarin data=DATA; by g; class Subject; model Reaction = Days / solution; "
                 "random int Days / subject=Subject; weight w; test Days; run;",
      .folder = kUnitsData},
     kWeightFactors},
    {{.name = "weighted_repeated_un", .data = "repeated_units", .response = "w",
      .program = "proc tovarin data=DATA; class id trt time; model y = trt t / solution; "
                 "repeated time / subject=id type=un; weight w; test trt t; run;",
      .folder = kUnitsData},
     kWeightFactors},
    {{.name = "weighted_repeated_ar1_random", .data = "repeated_units", .response = "w",
      .program = "proc tovarin data=DATA; class id trt time; model y = trt t / solution; random int / subject=id; "
                 "repeated time / subject=id type=ar(1); weight w; test trt t; run;",
      .folder = kUnitsData},
     kWeightFactors},
};

// a within `tolerance` of b relative to b; two missing values agree.
bool agrees(double a, double b, double tolerance) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return relative(a, b) < tolerance;
}

// The Solution column of a BLUP= data set written beside the data (its last column).
std::vector<double> solution_column(const fs::path& file) {
  std::vector<double> out;
  const std::vector<std::string> lines = read_lines(file);
  for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(std::stod(split(lines[i]).back()));
  return out;
}

TEST_F(DataInvariance, CovariatesAndWeightsInAnyUnits) {
  std::ifstream in(fs::path(QOR_SOURCE_DIR) / "tests/fit/data/units_reference.json");
  const nlohmann::json ref = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(ref.contains("six_rows") && ref.contains("six_rows_small") && ref.contains("sleepstudy_weighted"));
  const std::vector<std::pair<const char*, const char*>> columns = {
      {"ParameterEstimates", "Estimate"}, {"ParameterEstimates", "StdErr"}, {"ParameterEstimates", "tValue"},
      {"Tests3", "FValue"}, {"Tests3", "NumDF"}, {"ConvergenceStatus", "Status"}};
  for (const UnitsCase& u : kUnitsCases) {
    const Case& c = u.base;
    const auto reference = fit(c, write_variant(c, "unit", 1.0, 0));
    ASSERT_EQ(reference.exit_status, 0) << c.name << "\n" << reference.listing;
    std::vector<std::vector<double>> expected;
    for (const auto& [table, column] : columns) expected.push_back(column_numbers(reference.doc, table, column));
    const std::vector<double> solutions = u.solutions != nullptr ? solution_column(dir_ / (std::string(u.solutions) + ".csv"))
                                                                 : std::vector<double>{};
    ASSERT_TRUE(std::all_of(expected.back().begin(), expected.back().end(), [](double v) { return v == 0.0; }))
        << c.name << " converges in the data's own units";
    ASSERT_TRUE(u.solutions != nullptr ? solutions.size() > 2 : !expected[0].empty()) << c.name;
    if (u.reference != nullptr) {
      SCOPED_TRACE(std::string(c.name) + " against the peer");
      const nlohmann::json& peer = ref[u.reference];
      const std::vector<double> peer_estimate = peer["estimate"].get<std::vector<double>>();
      const std::vector<double> peer_se = peer["stderr"].get<std::vector<double>>();
      ASSERT_EQ(peer_estimate.size(), expected[0].size());
      for (std::size_t i = 0; i < peer_estimate.size(); ++i) {
        EXPECT_LT(relative(expected[0][i], peer_estimate[i]), 1e-6) << i;
        EXPECT_LT(relative(expected[1][i], peer_se[i]), 1e-5) << i;
      }
    }
    for (double s : u.factors) {
      const std::string tag = scale_tag(s);
      SCOPED_TRACE(std::string(c.name) + " times " + tag);
      const auto run = fit(c, write_variant(c, tag, s, 0));
      ASSERT_EQ(run.exit_status, 0) << run.listing;
      for (std::size_t k = 0; k < columns.size(); ++k) {
        const std::vector<double> got = column_numbers(run.doc, columns[k].first, columns[k].second);
        ASSERT_EQ(got.size(), expected[k].size()) << columns[k].first << " " << columns[k].second;
        // Estimates and standard errors of the effects the covariate enters are in its units.
        const bool in_units = columns[k].first == std::string("ParameterEstimates") && columns[k].second != std::string("tValue");
        for (std::size_t i = 0; i < got.size(); ++i) {
          const bool scaled = in_units && std::find(u.scaled_rows.begin(), u.scaled_rows.end(), i) != u.scaled_rows.end();
          EXPECT_TRUE(agrees(scaled ? got[i] * s : got[i], expected[k][i], 1e-6))
              << columns[k].first << " " << columns[k].second << " row " << i << ": " << got[i] << " where "
              << (scaled ? expected[k][i] / s : expected[k][i]) << " is right";
        }
      }
      if (u.solutions == nullptr) continue;
      const std::vector<double> got = solution_column(dir_ / (std::string(u.solutions) + ".csv"));
      ASSERT_EQ(got.size(), solutions.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        const double factor = i == 1 ? s : 1.0;  // the covariate's BLUE is in its units
        EXPECT_TRUE(agrees(got[i] * factor, solutions[i], 1e-6))
            << "solution " << i << ": " << got[i] << " where " << solutions[i] / factor << " is right";
      }
    }
  }
}

// The OUTPUT data set of a response in any units: predictions, their standard errors and the
// residuals scale with the response, the studentized and Pearson residuals do not. With the
// response times 1e-8 the variances fall below SINGULAR and SINGRES themselves (near 1e-14),
// which must not make them count as 0.
TEST_F(DataInvariance, OutputStatisticsInAnyUnitsOfTheResponse) {
  const Case c{.name = "sleepstudy_output", .data = "sleepstudy", .response = "Reaction",
               .program = "proc tovarin data=DATA; class Subject; model Reaction = Days; random int / subject=Subject; "
                          "output out=stats pred=p stderr=se resid=r student=s student(noblup)=sm pearson=pe "
                          "pearson(noblup)=pm lcl=lo ucl=hi; run;"};
  const std::vector<std::pair<std::string, bool>> columns = {{"p", true},   {"se", true}, {"r", true},  {"s", false},
                                                             {"sm", false}, {"pe", false}, {"pm", false}, {"lo", true},
                                                             {"hi", true}};
  // The named columns of the data set written beside the data, row by row.
  const auto read_columns = [&](const fs::path& file) {
    const std::vector<std::string> lines = read_lines(file);
    std::vector<std::vector<double>> out(columns.size());
    if (lines.empty()) return out;
    const std::vector<std::string> header = split(lines[0]);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const auto at = static_cast<std::size_t>(std::find(header.begin(), header.end(), columns[k].first) - header.begin());
      for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = split(lines[i]);
        out[k].push_back(at < cells.size() && !cells[at].empty() ? std::stod(cells[at]) : NAN);
      }
    }
    return out;
  };
  const auto reference = fit(c, write_variant(c, "unit", 1.0, 0));
  ASSERT_EQ(reference.exit_status, 0) << reference.listing;
  const std::vector<std::vector<double>> expected = read_columns(dir_ / "stats.csv");
  for (const std::vector<double>& column : expected) {
    ASSERT_EQ(column.size(), 180u);
    ASSERT_FALSE(std::isnan(column[0]));
  }
  for (double s : {1e-8, 1e8}) {
    SCOPED_TRACE(scale_tag(s));
    const auto run = fit(c, write_variant(c, scale_tag(s), s, 0));
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    const std::vector<std::vector<double>> got = read_columns(dir_ / "stats.csv");
    for (std::size_t k = 0; k < columns.size(); ++k) {
      ASSERT_EQ(got[k].size(), expected[k].size()) << columns[k].first;
      for (std::size_t i = 0; i < got[k].size(); ++i) {
        const double unit = columns[k].second ? s : 1.0;
        EXPECT_TRUE(agrees(got[k][i] / unit, expected[k][i], 1e-6))
            << columns[k].first << " row " << i << ": " << got[k][i] << " where " << expected[k][i] * unit << " is right";
      }
    }
  }
}

// A BY group never sees what the group before it found. The sleepstudy subjects split into two
// BY groups that fit, around a group with one usable observation that ends after its NObs
// table: each fitted group gives the covariance parameters, fixed effects and fit statistics of
// its rows run as a data set of their own, and the short group writes no table of a fit.
std::vector<double> group_column(const nlohmann::json& group, const std::string& table, const std::string& column) {
  for (const nlohmann::json& item : group["items"]) {
    if (item.value("name", "") != table) continue;
    std::size_t c = 0;
    while (c < item["columns"].size() && item["columns"][c].value("name", "") != column) ++c;
    std::vector<double> out;
    for (const nlohmann::json& row : item["rows"]) out.push_back(c < row.size() ? cell_number(row[c]) : NAN);
    return out;
  }
  return {};
}

TEST_F(DataInvariance, EachByGroupFitsAsItsOwnDataSet) {
  const std::vector<std::string> lines = read_lines(fs::path(QOR_SOURCE_DIR) / "tests/peers/data/sleepstudy.csv");
  ASSERT_GT(lines.size(), 100u);
  std::vector<std::string> rows(lines.begin() + 1, lines.end());
  // Subjects in the order of the file: the first nine in group 1, the rest in group 3.
  std::vector<std::string> subjects;
  for (const std::string& row : rows) {
    const std::string s = split(row)[0];
    if (std::find(subjects.begin(), subjects.end(), s) == subjects.end()) subjects.push_back(s);
  }
  ASSERT_EQ(subjects.size(), 18u);
  auto in_first = [&](const std::string& row) {
    return std::find(subjects.begin(), subjects.begin() + 9, split(row)[0]) != subjects.begin() + 9;
  };
  std::ofstream by(dir_ / "sleep_by.csv"), one(dir_ / "sleep_1.csv"), three(dir_ / "sleep_3.csv");
  by << "g," << lines[0] << "\n";
  one << lines[0] << "\n";
  three << lines[0] << "\n";
  for (const std::string& row : rows) {
    if (in_first(row)) by << "1," << row << "\n", one << row << "\n";
  }
  for (std::size_t i = 0; i < 5; ++i) {
    std::vector<std::string> cells = split(rows[i]);
    if (i > 0) cells[2] = "";
    by << "2," << join(cells) << "\n";
  }
  for (const std::string& row : rows) {
    if (!in_first(row)) by << "3," << row << "\n", three << row << "\n";
  }
  by.close(), one.close(), three.close();
  const std::string model =
      "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un; run;";
  const auto grouped = run_step(dir_, "sleep_by", "proc tovarin data=sleep_by; by g; " + model, dir_);
  ASSERT_EQ(grouped.exit_status, 0) << grouped.listing;
  const nlohmann::json& groups = grouped.doc["steps"][0]["groups"];
  ASSERT_EQ(groups.size(), 3u) << grouped.listing;

  std::vector<std::string> short_tables;
  for (const nlohmann::json& item : groups[1]["items"]) short_tables.push_back(item.value("name", ""));
  EXPECT_EQ(short_tables, (std::vector<std::string>{"ModelInfo", "ClassLevels", "NObs"}));
  EXPECT_EQ(group_column(groups[1], "NObs", "N"), (std::vector<double>{5, 1}));

  const std::pair<std::size_t, const char*> fitted[] = {{0, "sleep_1"}, {2, "sleep_3"}};
  for (const auto& [index, data] : fitted) {
    SCOPED_TRACE(data);
    const auto alone = run_step(dir_, data, std::string("proc tovarin data=") + data + "; " + model, dir_);
    ASSERT_EQ(alone.exit_status, 0) << alone.listing;
    for (const auto& [table, column] : {std::pair{"CovParms", "Estimate"}, {"ParameterEstimates", "Estimate"},
                                        {"ParameterEstimates", "StdErr"}, {"FitStatistics", "Value"},
                                        {"NObs", "N"}}) {
      const std::vector<double> expected = column_numbers(alone.doc, table, column);
      const std::vector<double> got = group_column(groups[index], table, column);
      ASSERT_FALSE(expected.empty()) << table;
      ASSERT_EQ(got.size(), expected.size()) << table;
      // The same rows in the same order: the same arithmetic, to rounding.
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LT(relative(got[i], expected[i]), 1e-12) << table << " " << i;
    }
  }
}

}  // namespace
