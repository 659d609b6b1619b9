// Walks the CovParms, FitStatistics, ParameterEstimates, Tests3 and SolutionR tables of a
// run document and checks them against peer numbers. Rows of the solution and test tables
// are found by their labels (effect, CLASS values, subject, group), never by position.
#include "peer_comparison.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

using nlohmann::json;

namespace {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Runs of blanks shrink to one: subject and group labels are padded to column widths.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : trim(s)) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

const json* search_items(const json& items, const std::string& name) {
  if (!items.is_array()) return nullptr;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    std::string kind = item.value("kind", "");
    if (kind == "table" && item.value("name", "") == name) return &item;
    if (kind == "group" && item.contains("items")) {
      if (const json* t = search_items(item["items"], name)) return t;
    }
  }
  return nullptr;
}

// Column positions of a table by column name (case-insensitive).
class TableView {
 public:
  explicit TableView(const json& table) : table_(table) {
    const json& cols = table.contains("columns") ? table["columns"] : json::array();
    for (std::size_t i = 0; i < cols.size(); ++i) names_.push_back(cols[i].value("name", ""));
  }
  std::optional<std::size_t> column(const std::string& name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (same_name(names_[i], name)) return i;
    }
    return std::nullopt;
  }
  const std::vector<std::string>& names() const { return names_; }
  std::size_t row_count() const { return rows().size(); }
  const json& cell(std::size_t row, std::size_t col) const {
    static const json missing = json::object({{"missing", "."}});
    const json& r = rows()[row];
    return col < r.size() ? r[col] : missing;
  }
  // The numeric cell of a named column; NaN when the column is absent.
  double number(std::size_t row, const std::string& name) const {
    auto c = column(name);
    return c ? cell_number(cell(row, *c)) : std::numeric_limits<double>::quiet_NaN();
  }
  std::string text(std::size_t row, const std::string& name) const {
    auto c = column(name);
    return c ? cell_text(cell(row, *c)) : std::string();
  }

 private:
  const json& rows() const {
    static const json none = json::array();
    return table_.contains("rows") && table_["rows"].is_array() ? table_["rows"] : none;
  }
  const json& table_;
  std::vector<std::string> names_;
};

class Checker {
 public:
  explicit Checker(std::vector<std::string>* out) : out_(out) {}

  // |actual - expected| <= allowed; a missing actual value fails unless expected is missing too.
  void check(const std::string& where, double actual, double expected, double allowed) {
    bool expected_missing = std::isnan(expected);
    bool actual_missing = std::isnan(actual);
    if (expected_missing && actual_missing) return;
    if (!expected_missing && !actual_missing && std::fabs(actual - expected) <= allowed) return;
    out_->push_back(where + ": got " + (actual_missing ? "missing" : number_text(actual)) + ", expected " +
                    (expected_missing ? "missing" : number_text(expected)) + " (allowed difference " +
                    number_text(allowed) + ")");
  }
  void fail(const std::string& message) { out_->push_back(message); }

 private:
  std::vector<std::string>* out_;
};

double expected_number(const json& row, const char* key) {
  if (!row.contains(key) || !row[key].is_number()) return std::numeric_limits<double>::quiet_NaN();
  return row[key].get<double>();
}

// The label columns of a solution or test table: every column before "Estimate" (or
// "NumDF") other than Effect, Subject and Group holds a CLASS value.
std::vector<std::string> class_columns(const TableView& view) {
  std::vector<std::string> out;
  for (const std::string& n : view.names()) {
    if (same_name(n, "Estimate") || same_name(n, "NumDF")) break;
    if (same_name(n, "Effect") || same_name(n, "Subject") || same_name(n, "Group")) continue;
    out.push_back(n);
  }
  return out;
}

std::string row_label(const json& row) {
  std::string s = row.value("effect", "");
  if (row.contains("levels")) {
    for (const auto& [var, value] : row["levels"].items()) s += " " + var + "=" + value.get<std::string>();
  }
  if (!row.value("subject", "").empty()) s += " [" + row.value("subject", "") + "]";
  if (!row.value("group", "").empty()) s += " [" + row.value("group", "") + "]";
  return s;
}

// The run row whose labels equal the expected row's; nullopt when none does.
std::string levels_value(const json& levels, const std::string& var) {
  for (const auto& [name, value] : levels.items()) {
    if (same_name(name, var)) return value.get<std::string>();
  }
  return "";
}

std::optional<std::size_t> find_labelled_row(const TableView& view, const json& row) {
  std::vector<std::string> classes = class_columns(view);
  const json levels = row.contains("levels") ? row["levels"] : json::object();
  for (std::size_t r = 0; r < view.row_count(); ++r) {
    if (!same_name(view.text(r, "Effect"), row.value("effect", ""))) continue;
    bool match = true;
    for (const std::string& var : classes) {
      std::string want;
      for (const auto& [name, value] : levels.items()) {
        if (same_name(name, var)) want = value.get<std::string>();
      }
      if (view.text(r, var) != want) match = false;
    }
    // A CLASS variable may itself be called Subject or Group: its column then holds levels.
    auto is_level_column = [&](const char* name) {
      for (const auto& [var, value] : levels.items()) {
        if (same_name(var, name)) return true;
      }
      return false;
    };
    for (const char* cell : {"Subject", "Group"}) {
      const std::string key = same_name(cell, "Subject") ? "subject" : "group";
      if (!view.column(cell)) continue;
      if (is_level_column(cell)) {
        if (view.text(r, cell) != levels_value(levels, cell)) match = false;
      } else if (squeeze(view.text(r, cell)) != squeeze(row.value(key, ""))) {
        match = false;
      }
    }
    if (match) return r;
  }
  return std::nullopt;
}

void compare_fit_statistics(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  if (!expected.contains("reml_criterion")) return;
  const json* t = find_run_table(run, "FitStatistics");
  if (t == nullptr) return c->fail("FitStatistics: table missing");
  TableView view(*t);
  if (view.row_count() == 0) return c->fail("FitStatistics: no rows");
  // The first row is always the -2 restricted log likelihood.
  double e = expected["reml_criterion"].get<double>();
  c->check("FitStatistics -2 Res Log Likelihood", view.number(0, "Value"), e, tol.reml_criterion * std::fabs(e));
}

void compare_cov_parms(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  if (!expected.contains("cov_parms")) return;
  const json* t = find_run_table(run, "CovParms");
  if (t == nullptr) return c->fail("CovParms: table missing");
  TableView view(*t);
  const json& want = expected["cov_parms"];
  if (view.row_count() != want.size()) {
    return c->fail("CovParms: " + std::to_string(view.row_count()) + " rows, expected " + std::to_string(want.size()));
  }
  double largest = 0;
  for (const json& p : want) largest = std::max(largest, std::fabs(expected_number(p, "estimate")));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json& p = want[i];
    std::string where = "CovParms row " + std::to_string(i + 1) + " (" + p.value("name", "") + ")";
    if (!same_name(view.text(i, "CovParm"), p.value("name", ""))) {
      c->fail(where + ": name " + view.text(i, "CovParm"));
    }
    if (view.column("Subject") && squeeze(view.text(i, "Subject")) != squeeze(p.value("subject", ""))) {
      c->fail(where + ": subject \"" + view.text(i, "Subject") + "\", expected \"" + p.value("subject", "") + "\"");
    }
    if (view.column("Group") && squeeze(view.text(i, "Group")) != squeeze(p.value("group", ""))) {
      c->fail(where + ": group \"" + view.text(i, "Group") + "\", expected \"" + p.value("group", "") + "\"");
    }
    double e = expected_number(p, "estimate");
    double scale = e == 0 ? largest : std::fabs(e);
    c->check(where, view.number(i, "Estimate"), e, tol.cov_parms * scale);
  }
}

void compare_fixed(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  if (!expected.contains("fixed")) return;
  const json* t = find_run_table(run, "ParameterEstimates");
  if (t == nullptr) return c->fail("ParameterEstimates: table missing");
  TableView view(*t);
  for (const json& row : expected["fixed"]) {
    std::string where = "ParameterEstimates " + row_label(row);
    auto r = find_labelled_row(view, row);
    if (!r) {
      c->fail(where + ": row missing");
      continue;
    }
    double e = expected_number(row, "estimate");
    double se = expected_number(row, "stderr");
    if (std::isnan(se)) {
      // An aliased column: estimate 0 and no standard error.
      c->check(where + " Estimate", view.number(*r, "Estimate"), 0.0, 0.0);
      c->check(where + " StdErr", view.number(*r, "StdErr"), se, 0.0);
      continue;
    }
    c->check(where + " Estimate", view.number(*r, "Estimate"), e, tol.fixed * std::max(std::fabs(e), se));
    c->check(where + " StdErr", view.number(*r, "StdErr"), se, tol.stderr_fixed * se);
  }
}

void compare_tests(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  if (!expected.contains("tests3")) return;
  const json* t = find_run_table(run, "Tests3");
  if (t == nullptr) return c->fail("Tests3: table missing");
  TableView view(*t);
  for (const json& row : expected["tests3"]) {
    std::string where = "Tests3 " + row.value("effect", "");
    std::optional<std::size_t> r;
    for (std::size_t i = 0; i < view.row_count() && !r; ++i) {
      if (same_name(view.text(i, "Effect"), row.value("effect", ""))) r = i;
    }
    if (!r) {
      c->fail(where + ": row missing");
      continue;
    }
    double f = expected_number(row, "f_value");
    double p = expected_number(row, "prob_f");
    c->check(where + " NumDF", view.number(*r, "NumDF"), expected_number(row, "num_df"), tol.df);
    c->check(where + " DenDF", view.number(*r, "DenDF"), expected_number(row, "den_df"), tol.df);
    c->check(where + " FValue", view.number(*r, "FValue"), f, tol.f_value * std::max(std::fabs(f), 1.0));
    c->check(where + " ProbF", view.number(*r, "ProbF"), p, tol.prob_f * std::max(p, 1e-3));
  }
}

void compare_blups(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  if (!expected.contains("blups")) return;
  const json* t = find_run_table(run, "SolutionR");
  if (t == nullptr) return c->fail("SolutionR: table missing");
  TableView view(*t);
  for (const json& row : expected["blups"]) {
    std::string where = "SolutionR " + row_label(row);
    auto r = find_labelled_row(view, row);
    if (!r) {
      c->fail(where + ": row missing");
      continue;
    }
    double e = expected_number(row, "estimate");
    double se = expected_number(row, "stderr_pred");
    c->check(where + " Estimate", view.number(*r, "Estimate"), e, tol.blup * std::max(std::fabs(e), se));
    c->check(where + " StdErrPred", view.number(*r, "StdErrPred"), se, tol.stderr_pred * se);
  }
}

}  // namespace

bool read_peer_tolerances(const json& tolerances, const std::string& tolerance_class, PeerTolerances* out,
                          std::string* error) {
  if (!tolerances.contains(tolerance_class) || !tolerances[tolerance_class].is_object()) {
    *error = "no tolerance class \"" + tolerance_class + "\"";
    return false;
  }
  const json& t = tolerances[tolerance_class];
  const std::pair<const char*, double PeerTolerances::*> entries[] = {
      {"reml_criterion", &PeerTolerances::reml_criterion}, {"cov_parms", &PeerTolerances::cov_parms},
      {"fixed", &PeerTolerances::fixed},                   {"stderr", &PeerTolerances::stderr_fixed},
      {"blup", &PeerTolerances::blup},                     {"stderr_pred", &PeerTolerances::stderr_pred},
      {"f_value", &PeerTolerances::f_value},               {"prob_f", &PeerTolerances::prob_f},
      {"df", &PeerTolerances::df}};
  PeerTolerances result;
  for (const auto& [key, field] : entries) {
    if (!t.contains(key) || !t[key].is_number() || !(t[key].get<double>() >= 0)) {
      *error = "tolerance class \"" + tolerance_class + "\" lacks a non-negative \"" + key + "\"";
      return false;
    }
    result.*field = t[key].get<double>();
  }
  *out = result;
  return true;
}

const json* find_run_table(const json& run, const std::string& name) {
  if (!run.contains("steps") || !run["steps"].is_array() || run["steps"].empty()) return nullptr;
  const json& step = run["steps"][0];
  if (!step.contains("groups") || !step["groups"].is_array()) return nullptr;
  for (const json& group : step["groups"]) {
    if (group.contains("items")) {
      if (const json* t = search_items(group["items"], name)) return t;
    }
  }
  return nullptr;
}

std::string cell_text(const json& cell) {
  if (cell.is_string()) return trim(cell.get<std::string>());
  if (cell.is_number()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", cell.get<double>());
    return buf;
  }
  return {};
}

double cell_number(const json& cell) {
  if (cell.is_number()) return cell.get<double>();
  return std::numeric_limits<double>::quiet_NaN();
}

std::vector<std::string> compare_with_peer(const json& run, const json& expected, const PeerTolerances& tolerances) {
  std::vector<std::string> out;
  Checker c(&out);
  compare_fit_statistics(run, expected, tolerances, &c);
  compare_cov_parms(run, expected, tolerances, &c);
  compare_fixed(run, expected, tolerances, &c);
  compare_tests(run, expected, tolerances, &c);
  compare_blups(run, expected, tolerances, &c);
  return out;
}
