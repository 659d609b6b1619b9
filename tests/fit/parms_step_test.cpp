// What the PARMS statement's values lead to, through the built runner: when no point can be
// used, the ERROR names why the first cannot (the parameter, its value and its range; a block
// that is not positive definite; a likelihood that cannot be evaluated) and the order the values
// go in, which under NOPROFILE differs from the profiled fit's table; a value outside its bounds
// is moved inside them with a note naming the value given, the bound and the value the fit
// starts from; and Optimization Information says the starting values come from PARMS only where
// PARMS gives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner_step::log_lines;
using runner_step::run_step;

const fs::path kSource = QOR_SOURCE_DIR;
const fs::path kPeerData = kSource / "tests/peers/data";

class ParmsStep : public runner_step::StepFolder {
 protected:
  ParmsStep() : StepFolder("qor_parms_step_") {}
};

// The values of a table's Descr and Value columns, row by row as "Descr: Value".
std::vector<std::string> description_rows(const json& doc, const std::string& table) {
  std::vector<std::string> rows;
  const json* t = find_run_table(doc, table);
  if (t == nullptr) return rows;
  for (const json& row : (*t)["rows"]) rows.push_back(cell_text(row[0]) + ": " + cell_text(row[1]));
  return rows;
}

// Values copied from the profiled fit's table (AR(1) 0.99, Residual 1421.6) into a fit under
// NOPROFILE or BLUP=, which lists Variance before AR(1); a UN block that is not positive
// definite; a CS block that is singular (CS = -Variance/2), whose likelihood cannot be
// evaluated; a residual variance below its floor. Each ERROR ends the step with its status.
TEST_F(ParmsStep, NoUsablePointNamesWhyAndTheOrderOfTheValues) {
  const std::string rats = "class Rat Diet Visit; model weight = Time Diet Time*Diet; repeated Visit / subject=Rat type=ar(1); ";
  const std::string ar1_order = " PARMS lists the values in the order of Covariance Parameter Estimates, here Variance, AR(1).";
  const std::string ar1_range =
      "No valid parameter point was found in the PARMS values: at the first point, covariance parameter 2 (AR(1)) has "
      "the value 1421.6, outside its range, -0.999999 to 0.999999.";
  const struct {
    const char* name;
    std::string program;
    std::string error;
  } cases[] = {
      {"ar1_noprofile", "proc tovarin data=bodyweight noprofile; " + rats + "parms (0.99) (1421.6); run;",
       ar1_range + ar1_order},
      {"ar1_blup", "proc tovarin data=bodyweight blup=bw_blup; " + rats + "parms (0.99) (1421.6); run;",
       ar1_range + ar1_order},
      {"un_not_definite",
       "proc tovarin data=orthodont; class Subject; model distance = age; random intercept age / subject=Subject "
       "type=un; parms (1) (5) (1) (2); run;",
       "No valid parameter point was found in the PARMS values: at the first point, covariance parameters 1 to 3 "
       "(UN(1,1) to UN(2,2)) do not form a positive definite matrix. PARMS lists the values in the order of Covariance "
       "Parameter Estimates, here UN(1,1), UN(2,1), UN(2,2), Residual."},
      {"cs_singular",
       "proc tovarin data=orthodont; class Subject; model distance = age; random intercept age / subject=Subject "
       "type=cs; parms (0.6) (-0.3) (2); run;",
       "No valid parameter point was found in the PARMS values: at the first point the likelihood cannot be "
       "evaluated, since a covariance matrix its values form is not positive definite. PARMS lists the values in the "
       "order of Covariance Parameter Estimates, here Variance, CS, Residual."},
      {"residual_negative",
       "proc tovarin data=dyestuff; class Batch; model Yield = ; random Batch; parms (1000) (-3 -2); run;",
       "No valid parameter point was found in the PARMS values: at the first point, covariance parameter 2 (Residual) "
       "has the value -3, outside its range, 1.11022e-12 or more. PARMS lists the values in the order of Covariance "
       "Parameter Estimates, here Batch, Residual."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, c.name, c.program, kPeerData);
    EXPECT_NE(run.exit_status, 0) << run.listing;
    EXPECT_NE(runner_step::step_status(run.doc), 0);
    EXPECT_EQ(log_lines(run.doc, "ERROR"), std::vector<std::string>{c.error}) << run.listing;
  }
}

// PARMS (0) and (-5) for Dyestuff's batch variance: the fit starts from its lower bound
// (SINGRES in the units of the variance's column times the residual variance 2000 given) and the
// note names the value given and that bound, not the grid's stand-in 100 x SINGRES in the
// optimizer's units; the optimizer has no start of its own to move. A value inside its bounds
// draws no note. Optimization Information names PARMS as the source of the starting values
// only where PARMS gives values: not for PARMS / NOBOUND alone.
TEST_F(ParmsStep, ValuesOutsideTheirBoundsAreMovedInsideWithANote) {
  const std::string batch = "proc tovarin data=dyestuff; class Batch; model Yield = ; random Batch; ";
  const struct {
    const char* name;
    const char* parms;
    std::vector<std::string> moved;  // the notes about PARMS values
    bool starting_row;
  } cases[] = {
      {"zero", "parms (0) (2000);",
       {"The PARMS value 0 of covariance parameter 1 (Batch) lies below its lower bound, 2.22045e-09; the fit starts "
        "from 2.22045e-09."},
       true},
      {"negative", "parms (-5) (2000);",
       {"The PARMS value -5 of covariance parameter 1 (Batch) lies below its lower bound, 2.22045e-09; the fit starts "
        "from 2.22045e-09."},
       true},
      {"inside", "parms (1500) (2000);", {}, true},
      {"nobound_alone", "parms / nobound;", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, std::string("moved_") + c.name, batch + c.parms + " run;", kPeerData);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    std::vector<std::string> moved;
    for (const std::string& note : log_lines(run.doc, "NOTE")) {
      EXPECT_EQ(note.find("lies outside its bounds"), std::string::npos) << note;
      if (note.rfind("The PARMS value", 0) == 0) moved.push_back(note);
    }
    EXPECT_EQ(moved, c.moved) << run.listing;
    const std::vector<std::string> info = description_rows(run.doc, "OptInfo");
    const bool starting_row = std::count(info.begin(), info.end(), "Starting Values From: PARMS Statement") == 1;
    EXPECT_EQ(starting_row, c.starting_row) << run.listing;
  }
}

// The PARMS values of a profiled fit are judged against the bounds in the units they are
// written in: a variance's floor holds for it over the residual variance, so the bound it is
// given in is the floor times the residual variance of the same point. Points that differ only
// in the response's units (every variance and covariance times 200) are one profiled point and
// are judged alike: (1e-10, 0.03, 0.01) and (2e-8, 6, 2) both start the fit, which reaches
// lme4's optimum (boundary_reference.json); (1e-12, 0.03, 2) and (1e-14, 3e-4, 0.02) are both
// below the floor, whose range in each ERROR is in that point's units (the second a hundredth
// of the first). The grid compared the values with the floor of the profiled parameter, so the
// first point was refused and the last named the same range as the third.
TEST_F(ParmsStep, ValuesAreJudgedAgainstTheBoundsInTheirOwnUnits) {
  const double optimum = runner_step::case_value(kSource / "tests/fit/data/boundary_reference.json", "orthodont", "reml_criterion");
  ASSERT_TRUE(std::isfinite(optimum)) << "boundary_reference.json has no orthodont case";
  const std::string model =
      "proc tovarin data=orthodont; class Subject; model distance = age; random intercept age / subject=Subject "
      "type=cs; ";
  const struct {
    const char* name;
    const char* parms;
    bool valid;
  } cases[] = {
      {"small_residual", "parms (1e-10) (0.03) (0.01);", true},
      {"small_residual_scaled", "parms (2e-8) (6) (2);", true},
      {"below_floor", "parms (1e-12) (0.03) (2);", false},
      {"below_floor_scaled", "parms (1e-14) (3e-4) (0.02);", false},
  };
  std::vector<double> ranges;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, std::string("units_") + c.name, model + c.parms + " run;", kPeerData);
    const std::vector<std::string> errors = log_lines(run.doc, "ERROR");
    if (c.valid) {
      EXPECT_EQ(run.exit_status, 0) << run.listing;
      EXPECT_TRUE(errors.empty()) << run.listing;
      const std::vector<double> minus2 = runner_step::column_numbers(run.doc, "FitStatistics", "Value");
      ASSERT_FALSE(minus2.empty()) << run.listing;
      EXPECT_NEAR(minus2[0], optimum, 5e-8 * optimum);
      continue;
    }
    EXPECT_NE(run.exit_status, 0);
    ASSERT_EQ(errors.size(), 1u) << run.listing;
    const std::string lead = "covariance parameter 1 (Variance) has the value ";
    EXPECT_NE(errors[0].find(lead), std::string::npos) << errors[0];
    const std::size_t at = errors[0].find("outside its range, ");
    ASSERT_NE(at, std::string::npos) << errors[0];
    ranges.push_back(std::stod(errors[0].substr(at + std::string("outside its range, ").size())));
  }
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_NEAR(ranges[1] / ranges[0], 0.01, 1e-5);
}

}  // namespace
