// LS-means of CLASS effects beside and crossed with SPLINE, POLYNOMIAL and COLLECTION effects,
// through the built runner, against lm's average predictions (lsmeans_reference.R,
// references/lsmeans.json): the LS-mean of a level is the mean over the data of the fitted
// values at that level, the other CLASS variables averaged with equal weights. Every basis
// (B-spline, truncated powers, natural cubic, split columns), POLYNOMIAL separated or not and
// standardized or not, COLLECTION of numeric members and of a numeric and a CLASS member; the
// residual variance shows that the columns span the reference's space.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using runner_step::column_numbers;

const fs::path kSource = QOR_SOURCE_DIR;

// lm's LS-means are exact up to rounding: the tables agree to about 2e-13 (LS-means near 8).
constexpr double kLsmeans = 1e-8;
constexpr double kVariance = 1e-9;

// Differences beyond an absolute tolerance, one " [i] got vs expected" each.
std::string compare(const std::vector<double>& got, const std::vector<double>& expected, double tolerance) {
  if (got.size() != expected.size()) return "count " + std::to_string(got.size()) + " against " + std::to_string(expected.size());
  std::string out;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!(std::fabs(got[i] - expected[i]) <= tolerance))
      out += " [" + std::to_string(i) + "] " + std::to_string(got[i]) + " vs " + std::to_string(expected[i]);
  return out;
}

// The estimates of every LSMeans table of the run (one per LSMEANS effect), in order.
std::vector<double> lsmeans_estimates(const nlohmann::json& doc) {
  std::vector<double> out;
  if (!doc.is_object() || !doc.contains("steps") || doc["steps"].empty()) return out;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& items) {
    for (const nlohmann::json& item : items) {
      if (item.value("kind", "") == "table" && item.value("name", "") == "LSMeans") {
        std::size_t c = 0;
        while (c < item["columns"].size() && item["columns"][c].value("name", "") != "Estimate") ++c;
        for (const nlohmann::json& row : item["rows"]) out.push_back(c < row.size() ? cell_number(row[c]) : NAN);
      }
      if (item.contains("items")) walk(item["items"]);
    }
  };
  for (const nlohmann::json& group : doc["steps"][0]["groups"]) walk(group["items"]);
  return out;
}

class LsmeansBesidePieces : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor_lsmeans_constructed_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ifstream in(kSource / "tests/effects/references/lsmeans.json");
    ASSERT_TRUE(in.good()) << "references/lsmeans.json is missing";
    reference_ = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(reference_.is_object());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  nlohmann::json reference_;
};

TEST_F(LsmeansBesidePieces, EqualTheAveragePredictionPerLevel) {
  struct Case {
    const char* name;
    const char* effect;     // the EFFECT statement
    const char* model;      // the MODEL effects
    const char* reference;  // the entry of lsmeans.json
  };
  const Case cases[] = {
      {"bspline", "sp = spline(x / knotmethod=list(3 6))", "a1 sp", "bspline"},
      {"tpf", "sp = spline(x / basis=tpf knotmethod=list(3 6))", "a1 sp", "bspline"},
      {"split", "sp = spline(x / knotmethod=list(3 6) split)", "a1 sp", "bspline"},
      {"natural", "sp = spline(x / naturalcubic knotmethod=list(2 4 6 8))", "a1 sp", "natural"},
      {"separate", "p = polynomial(x / degree=2)", "a1 p", "polynomial"},
      {"noseparate", "p = polynomial(x / degree=2 noseparate)", "a1 p", "polynomial"},
      {"standardized", "p = polynomial(x / degree=2 standardize noseparate)", "a1 p", "polynomial"},
      {"standardized_separate", "p = polynomial(x / degree=2 standardize(method=range)=centerscale)", "a1 p",
       "polynomial"},
      {"two_variables", "p = polynomial(x g / degree=2 noseparate)", "a1 p", "polynomial_two"},
      {"collection_numeric", "c = collection(x g)", "a1 c", "collection_numeric"},
      {"collection_class", "c = collection(x a2)", "a1 c", "collection_class"},
      // Crossed with a2: a1's rows average a2's blocks evenly, a2's rows take their own.
      {"crossed_spline", "sp = spline(x / degree=2 knotmethod=list(5))", "a1 a2 a2*sp", "crossed_spline"},
      {"crossed_split", "sp = spline(x / degree=2 knotmethod=list(5) split)", "a1 a2 a2*sp", "crossed_spline"},
      {"crossed_noseparate", "p = polynomial(x / degree=2 noseparate)", "a1 a2 a2*p", "crossed_polynomial"},
      {"crossed_separate", "p = polynomial(x / degree=2)", "a1 a2 a2*p", "crossed_polynomial"},
      {"crossed_collection", "c = collection(x g)", "a1 a2 a2*c", "crossed_collection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json& e = reference_[c.reference];
    const bool crossed = e.contains("a2");
    const std::string program = std::string("proc tovarin data=teams;\n  class a1 a2;\n  effect ") + c.effect +
                                ";\n  model y = " + c.model + ";\n  lsmeans a1" + (crossed ? " a2" : "") + ";\nrun;\n";
    const auto r = runner_step::run_step(dir_, c.name, program, kSource / "tests/effects/data");
    ASSERT_EQ(r.exit_status, 0) << r.listing;
    std::vector<double> expected = e["a1"].get<std::vector<double>>();
    if (crossed) {
      const std::vector<double> a2 = e["a2"].get<std::vector<double>>();
      expected.insert(expected.end(), a2.begin(), a2.end());
    }
    EXPECT_EQ(compare(lsmeans_estimates(r.doc), expected, kLsmeans), "") << r.listing;
    const double sigma2 = e["sigma2"].get<double>();
    EXPECT_EQ(compare(column_numbers(r.doc, "CovParms", "Estimate"), {sigma2}, kVariance * sigma2), "");
  }
  // The comparison sees a wrong value: the B-spline LS-means shifted by 1e-7.
  std::vector<double> shifted = reference_["bspline"]["a1"].get<std::vector<double>>();
  for (double& v : shifted) v += 1e-7;
  EXPECT_NE(compare(shifted, reference_["bspline"]["a1"].get<std::vector<double>>(), kLsmeans), "");
}

}  // namespace
