// Compares the tables of one `qor run --json` step with a case's peer numbers
// (tests/peers/expected/<case>.json) under the tolerances of tests/peers/tolerances.json.
// Pure functions over parsed JSON: the end-to-end test and the checker's own tests share them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Allowed differences of one tolerance class, each in units of its quantity's scale; the rule
// of each quantity is in tests/peers/CONVENTIONS.md. The same record holds the agreement a run
// achieved: the worst deviation of each quantity in those units.
struct PeerTolerances {
  double reml_criterion = 0;
  double criterion_above_peer = 0;  // one-sided: how far the run's criterion may lie above the peer's
  double cov_parms = 0;
  double fixed = 0;
  double stderr_fixed = 0;
  double blup = 0;
  double stderr_pred = 0;
  double f_value = 0;
  double prob_f = 0;
  double df = 0;
};

// Reads the class named by the expected document's "tolerance_class" from the tolerance
// document. Returns false (with a message) when the class or one of its entries is absent.
bool read_peer_tolerances(const nlohmann::json& tolerances, const std::string& tolerance_class,
                          PeerTolerances* out, std::string* error);

// "reml_criterion 1e-06, cov_parms 0.0001, ...": a tolerance class or an achieved agreement.
std::string tolerances_text(const PeerTolerances& tolerances);

// The first table of that name in the first step of a run document, searched through
// nested groups of every BY group; null when there is none.
const nlohmann::json* find_run_table(const nlohmann::json& run, const std::string& name);

// A cell as text: strings trimmed, numbers with 15 significant digits ("0.2", "308"),
// missing values of every kind as the empty text.
std::string cell_text(const nlohmann::json& cell);

// A cell as a number: NaN for a missing value or a cell that is not a number.
double cell_number(const nlohmann::json& cell);

// Every difference beyond tolerance between the run and the expected document, one readable
// line each; empty when the run agrees. Besides the numbers, the run must hold one step with
// status 0, a ConvergenceStatus of 0 after any iterations, and the expected count of
// observations used; a row of ParameterEstimates, Tests3 or SolutionR that the peer lacks is a
// difference. Quantities absent from the expected document are not compared; a table the
// expected document needs but the run lacks is one difference. When `achieved` is given it
// receives the agreement of the compared quantities (0 for a quantity not compared).
std::vector<std::string> compare_with_peer(const nlohmann::json& run, const nlohmann::json& expected,
                                           const PeerTolerances& tolerances, PeerTolerances* achieved = nullptr);
