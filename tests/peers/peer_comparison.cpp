// Checks the outcome of the step (status, convergence, observations used) and walks the
// CovParms, FitStatistics, ParameterEstimates, Tests3 and SolutionR tables of a run document
// against peer numbers. Rows of the solution and test tables are found by their labels
// (effect, CLASS values, subject, group), never by position; a row the peer lacks is flagged.
#include "peer_comparison.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>

using nlohmann::json;

namespace {

// Strips blanks and tabs at both ends. A string of nothing else returns early, since substr would
// throw when given npos as its start.
std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Runs of blanks shrink to one: subject and group labels are padded to column widths.
std::string squeeze(const std::string& s) {
  std::string out;
  // Trimming first means that no blank can lead or trail, so only inner runs are left to shrink:
  // "s   1 " becomes "s 1". Tabs inside the text are kept.
  for (char c : trim(s)) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string number_text(double v) {
  char buf[64];
  // Seventeen significant digits tell any two different doubles apart, so a message cannot show
  // the same text for two values that differ.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Depth-first search in document order that returns the first table of that name, matched with
// case. The pointer leads into the document, which must outlive it.
const json* search_items(const json& items, const std::string& name) {
  if (!items.is_array()) return nullptr;
  for (const json& item : items) {
    // Items that are not objects are skipped because json::value throws on them.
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
  // Keeps a reference to the table, not a copy, so the run document must outlive the view.
  explicit TableView(const json& table) : table_(table) {
    const json& cols = table.contains("columns") ? table["columns"] : json::array();
    // A column without a name is stored as an empty string, so that positions in names_ stay in
    // step with the cells of a row.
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
  // The row must be below row_count(). A row shorter than the column list is allowed: the cells it
  // lacks read as an object that is neither string nor number, which gives empty text and NaN.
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
  // An absent column and an empty cell both give empty text; callers that must tell them apart ask
  // column() first.
  std::string text(std::size_t row, const std::string& name) const {
    auto c = column(name);
    return c ? cell_text(cell(row, *c)) : std::string();
  }

 private:
  const json& rows() const {
    // Static, because the function returns a reference: both branches below are lvalues of the
    // same type, so nothing is copied and no temporary is left dangling.
    static const json none = json::array();
    return table_.contains("rows") && table_["rows"].is_array() ? table_["rows"] : none;
  }
  const json& table_;
  std::vector<std::string> names_;
};

// Collects the differences beyond tolerance and, for each quantity, the worst deviation in
// units of its scale: the smallest tolerance under which the run would still agree.
class Checker {
 public:
  // Both pointers are borrowed. achieved may be null, and then only the differences are collected.
  Checker(std::vector<std::string>* out, PeerTolerances* achieved) : out_(out), achieved_(achieved) {}

  // |actual - expected| <= tolerance * scale; a missing actual value fails unless expected is
  // missing too. `quantity` is the entry of the agreement record that the deviation updates.
  void check(const std::string& where, double actual, double expected, double scale, double tolerance,
             double PeerTolerances::*quantity) {
    if (std::isnan(expected) && std::isnan(actual)) return;
    // A value missing on one side only becomes an infinite deviation, which exceeds a finite
    // allowance and also shows as infinite in the agreement record.
    const double deviation = std::isnan(expected) || std::isnan(actual)
                                 ? std::numeric_limits<double>::infinity()
                                 : std::fabs(actual - expected);
    record(where, actual, expected, deviation, scale, tolerance, quantity, "difference");
  }

  // One-sided: actual - expected <= tolerance * scale; a lower actual value always agrees.
  void check_not_above(const std::string& where, double actual, double expected, double scale, double tolerance,
                       double PeerTolerances::*quantity) {
    if (std::isnan(expected) && std::isnan(actual)) return;
    // With a peer value of 100, a run value of 99.5 counts as 0 and one of 100.5 as 0.5, which is
    // 0.005 in units of a scale of 100.
    const double deviation = std::isnan(expected) || std::isnan(actual)
                                 ? std::numeric_limits<double>::infinity()
                                 : std::max(0.0, actual - expected);
    record(where, actual, expected, deviation, scale, tolerance, quantity, "rise");
  }

  // Probabilities on the log scale: |log p - log q| <= tolerance * max(1, |log q|). Near an F
  // of several units the log p-value moves with |log p| times the relative change of F, so
  // tiny p-values are held to the same relative agreement as F; none is absorbed by a floor.
  void check_probability(const std::string& where, double actual, double expected, double tolerance,
                         double PeerTolerances::*quantity) {
    if (std::isnan(expected) && std::isnan(actual)) return;
    double deviation = std::numeric_limits<double>::infinity();
    if (!std::isnan(expected) && !std::isnan(actual)) {
      // Equality is tested first so that two zeros agree; their logarithms would give infinity
      // minus infinity, a NaN. If just one of the two is zero, the deviation stays infinite.
      if (actual == expected) {
        deviation = 0;
      } else if (actual > 0 && expected > 0) {
        deviation = std::fabs(std::log(actual) - std::log(expected));
      }
    }
    // For an expected 1e-10 the scale is about 23, so a tolerance of 0.001 allows a log gap of
    // 0.023, roughly 2.3 percent of p. For 0.5 the logarithm is below 1 and the floor applies.
    const double scale = expected > 0 ? std::max(1.0, std::fabs(std::log(expected))) : 1.0;
    record(where, actual, expected, deviation, scale, tolerance, quantity, "log difference");
  }

  // Values that must be equal (aliased columns, counts, labels as numbers).
  void check_exact(const std::string& where, double actual, double expected) {
    // When only one side is missing, the equality below is false for NaN and the value is
    // reported. Exact checks leave the agreement record alone.
    if (std::isnan(expected) && std::isnan(actual)) return;
    if (actual == expected) return;
    out_->push_back(where + ": got " + value_text(actual) + ", expected " + value_text(expected));
  }

  void fail(const std::string& message) { out_->push_back(message); }

 private:
  static std::string value_text(double v) { return std::isnan(v) ? "missing" : number_text(v); }

  void record(const std::string& where, double actual, double expected, double deviation, double scale,
              double tolerance, double PeerTolerances::*quantity, const char* kind) {
    // Zero deviation is handled before the division, so equal values with a zero scale count as
    // perfect agreement. Any other deviation over a scale that is zero or NaN counts as infinite.
    const double relative = deviation == 0 ? 0 : scale > 0 ? deviation / scale : std::numeric_limits<double>::infinity();
    // Updated before the pass or fail decision, so the record covers values within tolerance too
    // and keeps the worst one for the quantity.
    if (achieved_ != nullptr) achieved_->*quantity = std::max(achieved_->*quantity, relative);
    if (deviation <= tolerance * scale) return;
    out_->push_back(where + ": got " + value_text(actual) + ", expected " + value_text(expected) + " (allowed " +
                    kind + " " + number_text(tolerance * scale) + ")");
  }

  std::vector<std::string>* out_;
  PeerTolerances* achieved_;
};

// An absent key, a null and a string all read as NaN, which the checks take as "the peer has no
// value": the run must then show a missing value as well.
double expected_number(const json& row, const char* key) {
  if (!row.contains(key) || !row[key].is_number()) return std::numeric_limits<double>::quiet_NaN();
  return row[key].get<double>();
}

// The label columns of a solution or test table: every column before "Estimate" (or
// "NumDF") other than Effect, Subject and Group holds a CLASS value.
std::vector<std::string> class_columns(const TableView& view) {
  std::vector<std::string> out;
  for (const std::string& n : view.names()) {
    // Relies on the label columns standing before the figures: Effect, a, b, Estimate, StdErr
    // gives a and b. Without the break, StdErr and the columns after it would be taken for CLASS
    // variables.
    if (same_name(n, "Estimate") || same_name(n, "NumDF")) break;
    if (same_name(n, "Effect") || same_name(n, "Subject") || same_name(n, "Group")) continue;
    out.push_back(n);
  }
  return out;
}

// Builds the text that names an expected row in messages, such as "a*b a=1 b=2 [s 1]". Levels must
// be JSON strings, since get<std::string> throws on a number.
std::string row_label(const json& row) {
  std::string s = row.value("effect", "");
  if (row.contains("levels")) {
    for (const auto& [var, value] : row["levels"].items()) s += " " + var + "=" + value.get<std::string>();
  }
  if (!row.value("subject", "").empty()) s += " [" + row.value("subject", "") + "]";
  if (!row.value("group", "").empty()) s += " [" + row.value("group", "") + "]";
  return s;
}

// The labels of a run row, for the message about a row the peer does not have.
std::string run_row_label(const TableView& view, std::size_t r) {
  std::string s = view.text(r, "Effect");
  for (const std::string& var : class_columns(view)) {
    // Blank cells are left out: they belong to CLASS variables that are not part of this row's
    // effect.
    if (!view.text(r, var).empty()) s += " " + var + "=" + view.text(r, var);
  }
  for (const char* cell : {"Subject", "Group"}) {
    if (!squeeze(view.text(r, cell)).empty()) s += " [" + squeeze(view.text(r, cell)) + "]";
  }
  return s;
}

// The run row whose labels equal the expected row's; nullopt when none does.
std::string levels_value(const json& levels, const std::string& var) {
  // Returns an empty string for a variable the row does not name, which is what the run shows in
  // that column, so the two compare equal.
  for (const auto& [name, value] : levels.items()) {
    if (same_name(name, var)) return value.get<std::string>();
  }
  return "";
}

// Tries the rows from the top and returns the first whose effect, levels, subject and group all
// agree. Two expected rows with the same labels therefore get the same run row, and the caller has
// to notice that.
std::optional<std::size_t> find_labelled_row(const TableView& view, const json& row) {
  std::vector<std::string> classes = class_columns(view);
  const json levels = row.contains("levels") ? row["levels"] : json::object();
  for (std::size_t r = 0; r < view.row_count(); ++r) {
    if (!same_name(view.text(r, "Effect"), row.value("effect", ""))) continue;
    bool match = true;
    for (const std::string& var : classes) {
      // Stays empty when the effect does not involve the variable, so the run's cell must be empty
      // too. Without this, a row of a*b could match an expected row of a alone if the effect names
      // were equal.
      std::string want;
      for (const auto& [name, value] : levels.items()) {
        if (same_name(name, var)) want = value.get<std::string>();
      }
      // Names are compared without case, but level values exactly. The run's cell has been trimmed
      // and the expected value has not, so the latter must be written without outer blanks.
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
      // A run table without the column cannot contradict the label, so the label is not compared.
      if (!view.column(cell)) continue;
      if (is_level_column(cell)) {
        // class_columns leaves out Subject and Group by name, so a CLASS variable of that name has
        // to be compared here, exactly as a level and not as a padded label.
        if (view.text(r, cell) != levels_value(levels, cell)) match = false;
      } else if (squeeze(view.text(r, cell)) != squeeze(row.value(key, ""))) {
        match = false;
      }
    }
    if (match) return r;
  }
  return std::nullopt;
}

// Matches the expected rows of a labelled table (fixed effects, tests, predictions) to run
// rows; `compare_row` checks one pair. A run row that no expected row claims is a row the
// peer does not have, and a table the run writes without peer numbers is all such rows.
void compare_labelled_rows(const json& run, const json& expected, const char* table, const char* key, Checker* c,
                           const std::function<void(const std::string&, const TableView&, std::size_t,
                                                    const json&)>& compare_row) {
  const json* t = find_run_table(run, table);
  // A table that neither side has is no difference; one that only the run has fails once for the
  // whole table, not once per row.
  if (!expected.contains(key)) {
    if (t != nullptr) c->fail(std::string(table) + ": the run writes the table, the peer has no numbers for it");
    return;
  }
  if (t == nullptr) return c->fail(std::string(table) + ": table missing");
  TableView view(*t);
  // Marks the run rows already paired. It lets a repeated expected row fail instead of matching
  // the same run row twice, and it leaves the extra rows to be reported at the end.
  std::vector<bool> claimed(view.row_count(), false);
  for (const json& row : expected[key]) {
    std::string where = std::string(table) + " " + row_label(row);
    auto r = find_labelled_row(view, row);
    if (!r || claimed[*r]) {
      c->fail(where + ": row missing");
      continue;
    }
    claimed[*r] = true;
    // Called only for a pair whose labels agree, so the callbacks have just the numbers to
    // compare.
    compare_row(where, view, *r, row);
  }
  for (std::size_t i = 0; i < view.row_count(); ++i) {
    if (!claimed[i]) c->fail(std::string(table) + " " + run_row_label(view, i) + ": extra row, not in the peer's table");
  }
}

// The step ran to its end: one step, status 0, and a fit that iterated says it converged.
void check_step_outcome(const json& run, Checker* c) {
  if (!run.contains("steps") || !run["steps"].is_array() || run["steps"].size() != 1) {
    return c->fail("run: " + std::to_string(run.contains("steps") ? run["steps"].size() : 0) + " steps, expected 1");
  }
  const json& step = run["steps"][0];
  // A step without a status reads as -1 and fails. The log messages are added to the failure, and
  // the checks below still run, so a convergence problem is reported as well.
  if (step.value("status", -1) != 0) {
    std::string log;
    if (step.contains("log")) {
      for (const json& m : step["log"]) log += "; " + m.value("severity", "") + ": " + m.value("text", "");
    }
    c->fail("step status " + std::to_string(step.value("status", -1)) + log);
  }
  const json* status = find_run_table(run, "ConvergenceStatus");
  if (status == nullptr) {
    // A fit that did not iterate may lack the status table. An iteration history without it means
    // that the outcome of the iterations is unknown, which fails.
    if (find_run_table(run, "IterHistory") != nullptr) c->fail("ConvergenceStatus: table missing after iterations");
    return;
  }
  TableView view(*status);
  if (view.row_count() != 1) return c->fail("ConvergenceStatus: " + std::to_string(view.row_count()) + " rows");
  // A missing Status cell reads as NaN, which differs from 0, so it fails too.
  if (view.number(0, "Status") != 0) {
    c->fail("ConvergenceStatus: status " + view.text(0, "Status") + " (" + view.text(0, "Reason") + ")");
  }
}

void compare_observations(const json& run, const json& expected, Checker* c) {
  if (!expected.contains("observations")) return;
  const json* t = find_run_table(run, "NObs");
  if (t == nullptr) return c->fail("NObs: table missing");
  TableView view(*t);
  for (std::size_t i = 0; i < view.row_count(); ++i) {
    if (view.text(i, "Label") == "Number of Observations Used") {
      // A count must be equal, so no tolerance is involved: one observation more or less means
      // that the two fits used different data.
      return c->check_exact("NObs Number of Observations Used", view.number(i, "N"),
                            expected_number(expected, "observations"));
    }
  }
  c->fail("NObs: no row \"Number of Observations Used\"");
}

void compare_fit_statistics(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  if (!expected.contains("reml_criterion")) return;
  const json* t = find_run_table(run, "FitStatistics");
  if (t == nullptr) return c->fail("FitStatistics: table missing");
  TableView view(*t);
  const char* label = "-2 Res Log Likelihood";
  for (std::size_t i = 0; i < view.row_count(); ++i) {
    if (view.text(i, "Descr") != label) continue;
    const double e = expected["reml_criterion"].get<double>();
    const double v = view.number(i, "Value");
    const std::string where = std::string("FitStatistics ") + label;
    // Two checks on one value. With a peer value of 200 and tolerances of 1e-3 and 1e-6, a run
    // value of 199.9 passes both. 200.1 passes here, where 0.2 is allowed, but fails the one-sided
    // check, which allows a rise of 0.0002.
    c->check(where, v, e, std::fabs(e), tol.reml_criterion, &PeerTolerances::reml_criterion);
    // Where the parameters may differ more than the criterion shows, the run must have found
    // a point at least as good as the peer's.
    return c->check_not_above(where + " above the peer's", v, e, std::fabs(e), tol.criterion_above_peer,
                              &PeerTolerances::criterion_above_peer);
  }
  c->fail(std::string("FitStatistics: no row \"") + label + "\"");
}

void compare_cov_parms(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  if (!expected.contains("cov_parms")) return;
  const json* t = find_run_table(run, "CovParms");
  if (t == nullptr) return c->fail("CovParms: table missing");
  TableView view(*t);
  const json& want = expected["cov_parms"];
  // Parameters are paired by position, so the row counts must agree before any row is indexed;
  // with a row too many or too few, the pairs would not correspond.
  if (view.row_count() != want.size()) {
    return c->fail("CovParms: " + std::to_string(view.row_count()) + " rows, expected " + std::to_string(want.size()));
  }
  double largest = 0;
  // Missing estimates do not disturb the maximum: std::max keeps its first argument when the
  // comparison with NaN is false.
  for (const json& p : want) largest = std::max(largest, std::fabs(expected_number(p, "estimate")));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json& p = want[i];
    std::string where = "CovParms row " + std::to_string(i + 1) + " (" + p.value("name", "") + ")";
    // A wrong name, subject or group is reported, but the number is still compared, so one run of
    // the test shows both kinds of difference.
    if (!same_name(view.text(i, "CovParm"), p.value("name", ""))) {
      c->fail(where + ": name " + view.text(i, "CovParm"));
    }
    // Compared only if the run's table has the column; padding to column width is not a
    // difference.
    if (view.column("Subject") && squeeze(view.text(i, "Subject")) != squeeze(p.value("subject", ""))) {
      c->fail(where + ": subject \"" + view.text(i, "Subject") + "\", expected \"" + p.value("subject", "") + "\"");
    }
    if (view.column("Group") && squeeze(view.text(i, "Group")) != squeeze(p.value("group", ""))) {
      c->fail(where + ": group \"" + view.text(i, "Group") + "\", expected \"" + p.value("group", "") + "\"");
    }
    double e = expected_number(p, "estimate");
    // An estimate of 0 has no size of its own to be relative to, so the largest parameter stands
    // in. With estimates 4 and 0 and a tolerance of 1e-3, the run may show up to 0.004 for the
    // second. If all are 0, only an exact 0 passes.
    double scale = e == 0 ? largest : std::fabs(e);
    c->check(where, view.number(i, "Estimate"), e, scale, tol.cov_parms, &PeerTolerances::cov_parms);
  }
}

void compare_fixed(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  compare_labelled_rows(run, expected, "ParameterEstimates", "fixed", c,
                        [&](const std::string& where, const TableView& view, std::size_t r, const json& row) {
                          double e = expected_number(row, "estimate");
                          double se = expected_number(row, "stderr");
                          // A missing standard error in the expected row selects the aliased case.
                          // The run must then show exactly 0 and no standard error, and the
                          // agreement record is not touched.
                          if (std::isnan(se)) {
                            // An aliased column: estimate 0 and no standard error.
                            c->check_exact(where + " Estimate", view.number(r, "Estimate"), 0.0);
                            c->check_exact(where + " StdErr", view.number(r, "StdErr"), se);
                            return;
                          }
                          // The standard error sets a floor for the scale, since an estimate close
                          // to 0 is only known to within it. For an estimate of 0.001 with
                          // standard error 0.5, a tolerance of 1e-4 allows 5e-5 and not 1e-7.
                          c->check(where + " Estimate", view.number(r, "Estimate"), e, std::max(std::fabs(e), se),
                                   tol.fixed, &PeerTolerances::fixed);
                          c->check(where + " StdErr", view.number(r, "StdErr"), se, se, tol.stderr_fixed,
                                   &PeerTolerances::stderr_fixed);
                        });
}

void compare_tests(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  compare_labelled_rows(run, expected, "Tests3", "tests3", c,
                        [&](const std::string& where, const TableView& view, std::size_t r, const json& row) {
                          double f = expected_number(row, "f_value");
                          // With a scale of 1 the tolerance for degrees of freedom is absolute: at
                          // 0.01, 12.345 agrees with 12.35, whatever their size.
                          c->check(where + " NumDF", view.number(r, "NumDF"), expected_number(row, "num_df"), 1.0,
                                   tol.df, &PeerTolerances::df);
                          c->check(where + " DenDF", view.number(r, "DenDF"), expected_number(row, "den_df"), 1.0,
                                   tol.df, &PeerTolerances::df);
                          // Relative for F above 1 and absolute below it, so a tiny F is not held
                          // to a tiny difference.
                          c->check(where + " FValue", view.number(r, "FValue"), f, std::max(std::fabs(f), 1.0),
                                   tol.f_value, &PeerTolerances::f_value);
                          c->check_probability(where + " ProbF", view.number(r, "ProbF"),
                                               expected_number(row, "prob_f"), tol.prob_f, &PeerTolerances::prob_f);
                        });
}

void compare_blups(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  compare_labelled_rows(run, expected, "SolutionR", "blups", c,
                        [&](const std::string& where, const TableView& view, std::size_t r, const json& row) {
                          double e = expected_number(row, "estimate");
                          double se = expected_number(row, "stderr_pred");
                          // A missing prediction error leaves |e| as the scale, because std::max
                          // returns its first argument when the second is NaN.
                          c->check(where + " Estimate", view.number(r, "Estimate"), e, std::max(std::fabs(e), se),
                                   tol.blup, &PeerTolerances::blup);
                          c->check(where + " StdErrPred", view.number(r, "StdErrPred"), se, se, tol.stderr_pred,
                                   &PeerTolerances::stderr_pred);
                        });
}

// Every table of that name in the first step, in the order of the run document.
void collect_tables(const json& items, const std::string& name, std::vector<const json*>* out) {
  // Gathers like search_items but does not stop at the first match. Nested groups are entered
  // where they stand, so the result keeps document order, which compare_ordered_tables needs to
  // pair tables by index.
  if (!items.is_array()) return;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    const std::string kind = item.value("kind", "");
    if (kind == "table" && item.value("name", "") == name) out->push_back(&item);
    if (kind == "group" && item.contains("items")) collect_tables(item["items"], name, out);
  }
}

// Looks at the first step only. A document without steps or groups gives an empty list, which the
// caller reports as a wrong number of tables if the peer has some.
std::vector<const json*> find_run_tables(const json& run, const std::string& name) {
  std::vector<const json*> out;
  if (!run.contains("steps") || !run["steps"].is_array() || run["steps"].empty()) return out;
  const json& step = run["steps"][0];
  if (!step.contains("groups") || !step["groups"].is_array()) return out;
  for (const json& group : step["groups"]) {
    if (group.contains("items")) collect_tables(group["items"], name, &out);
  }
  return out;
}

// The labels of a positional row: Effect and every CLASS column (the "_" columns of
// differences included) must show the expected level, or nothing for a variable the row
// does not name.
void check_row_labels(const std::string& where, const TableView& view, std::size_t r, const json& row, Checker* c) {
  // Rows that name no effect, such as those known by a label, skip this comparison.
  if (row.contains("effect") && !same_name(view.text(r, "Effect"), row.value("effect", ""))) {
    c->fail(where + ": Effect \"" + view.text(r, "Effect") + "\"");
  }
  const json levels = row.contains("levels") ? row["levels"] : json::object();
  for (const std::string& var : class_columns(view)) {
    // Label stands before Estimate and so looks like a CLASS column, but it is no level;
    // compare_ordered_tables checks it.
    if (same_name(var, "Label")) continue;
    const std::string want = levels_value(levels, var);
    if (view.text(r, var) != want) c->fail(where + ": " + var + " \"" + view.text(r, var) + "\", expected \"" + want + "\"");
  }
}

// Estimate, StdErr, DF, tValue, Probt and, when the peer gives them, the confidence limits
// and the covariances and correlations of the LS-means.
void check_estimate_row(const std::string& where, const TableView& view, std::size_t r, const json& row,
                        const PeerTolerances& tol, Checker* c) {
  const double e = expected_number(row, "estimate");
  const double se = expected_number(row, "stderr");
  // Without a standard error the estimate is judged by its own size alone.
  const double scale = std::isnan(se) ? std::fabs(e) : std::max(std::fabs(e), se);
  c->check(where + " Estimate", view.number(r, "Estimate"), e, scale, tol.fixed, &PeerTolerances::fixed);
  c->check(where + " StdErr", view.number(r, "StdErr"), se, se, tol.stderr_fixed, &PeerTolerances::stderr_fixed);
  c->check(where + " DF", view.number(r, "DF"), expected_number(row, "df"), 1.0, tol.df, &PeerTolerances::df);
  const double t = expected_number(row, "t_value");
  // There is no separate entry for t, so it shares the tolerance and the agreement record of the F
  // values, just as estimates here share those of the fixed effects. The figure printed for such
  // an entry is the worst over all the tables that use it.
  c->check(where + " tValue", view.number(r, "tValue"), t, std::max(std::fabs(t), 1.0), tol.f_value,
           &PeerTolerances::f_value);
  c->check_probability(where + " Probt", view.number(r, "Probt"), expected_number(row, "probt"), tol.prob_f,
                       &PeerTolerances::prob_f);
  // The presence of alpha in the expected row decides whether the limits are checked. The level
  // itself must be equal, since limits at different levels cannot be compared.
  if (row.contains("alpha")) {
    c->check_exact(where + " Alpha", view.number(r, "Alpha"), expected_number(row, "alpha"));
    for (const char* limit : {"lower", "upper"}) {
      const double v = expected_number(row, limit);
      const std::string column = limit[0] == 'l' ? "Lower" : "Upper";
      // A limit can fall close to 0 while the estimate does not, so the standard error again
      // serves as the floor of the scale.
      c->check(where + " " + column, view.number(r, column), v, std::max(std::fabs(v), se), tol.fixed,
               &PeerTolerances::fixed);
    }
  }
  if (row.contains("cov")) {
    const json& cov = row["cov"];
    // An expected row with cov must also have corr, with at least as many entries: both are read
    // with the same index, and a const json is not checked for a missing key.
    const json& corr = row["corr"];
    for (std::size_t k = 0; k < cov.size(); ++k) {
      // The run's columns count from 1, so entry 0 of the expected list belongs to Cov1 and Corr1.
      const std::string n = std::to_string(k + 1);
      const double v = cov[k].is_number() ? cov[k].get<double>() : std::numeric_limits<double>::quiet_NaN();
      const double rho = corr[k].is_number() ? corr[k].get<double>() : std::numeric_limits<double>::quiet_NaN();
      // Scale of a covariance: the product of the two standard errors.
      const double s = std::isnan(v) || std::isnan(rho) || rho == 0 ? std::fabs(v) : std::fabs(v / rho);
      c->check(where + " Cov" + n, view.number(r, "Cov" + n), v, s, tol.stderr_fixed, &PeerTolerances::stderr_fixed);
      c->check(where + " Corr" + n, view.number(r, "Corr" + n), rho, 1.0, tol.stderr_fixed,
               &PeerTolerances::stderr_fixed);
    }
    // Columns beyond the effect's levels (sized for the statement's largest effect) stay empty.
    for (std::size_t k = cov.size() + 1; view.column("Cov" + std::to_string(k)); ++k) {
      // With two expected entries this starts at Cov3 and goes on until the table has no column of
      // that number. An expected NaN makes any number in such a cell a difference.
      c->check_exact(where + " Cov" + std::to_string(k), view.number(r, "Cov" + std::to_string(k)),
                     std::numeric_limits<double>::quiet_NaN());
    }
  }
}

// Serves slices and contrasts with the scales that compare_tests uses, so the same tolerances mean
// the same thing in both places.
void check_test_row(const std::string& where, const TableView& view, std::size_t r, const json& row,
                    const PeerTolerances& tol, Checker* c) {
  const double f = expected_number(row, "f_value");
  c->check(where + " NumDF", view.number(r, "NumDF"), expected_number(row, "num_df"), 1.0, tol.df, &PeerTolerances::df);
  c->check(where + " DenDF", view.number(r, "DenDF"), expected_number(row, "den_df"), 1.0, tol.df, &PeerTolerances::df);
  c->check(where + " FValue", view.number(r, "FValue"), f, std::max(std::fabs(f), 1.0), tol.f_value,
           &PeerTolerances::f_value);
  c->check_probability(where + " ProbF", view.number(r, "ProbF"), expected_number(row, "prob_f"), tol.prob_f,
                       &PeerTolerances::prob_f);
  // Chi-square figures are compared only where the peer gives them, on the scale of F values and
  // with their tolerance.
  if (row.contains("chi_square")) {
    const double x = expected_number(row, "chi_square");
    c->check(where + " ChiSq", view.number(r, "ChiSq"), x, std::max(std::fabs(x), 1.0), tol.f_value,
             &PeerTolerances::f_value);
    c->check_probability(where + " ProbChiSq", view.number(r, "ProbChiSq"), expected_number(row, "prob_chi_square"),
                         tol.prob_f, &PeerTolerances::prob_f);
  }
}

// Tables that come in order (one per LS-means effect, per slice, per statement list): the
// expected key holds a list of tables, each a list of rows, or (Estimates, Contrasts) one
// list of rows. Rows are compared position by position, so the order of the rows and of
// the tables is checked with their labels.
void compare_ordered_tables(const json& run, const json& expected, const char* table, const char* key, bool nested,
                            Checker* c,
                            const std::function<void(const std::string&, const TableView&, std::size_t,
                                                     const json&)>& compare_row) {
  const std::vector<const json*> tables = find_run_tables(run, table);
  if (!expected.contains(key)) {
    if (!tables.empty()) c->fail(std::string(table) + ": the run writes the table, the peer has no numbers for it");
    return;
  }
  // A plain list of rows is wrapped as a list with one table, so [r1, r2] becomes [[r1, r2]] and
  // the loop below handles both shapes.
  const json want = nested ? expected[key] : json::array({expected[key]});
  // Tables are paired by index, so a wrong number ends the comparison here: after one table too
  // few, the later ones would be held against the wrong numbers.
  if (tables.size() != want.size()) {
    return c->fail(std::string(table) + ": " + std::to_string(tables.size()) + " tables, expected " +
                   std::to_string(want.size()));
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    TableView view(*tables[i]);
    const std::string name = std::string(table) + (nested ? " " + std::to_string(i + 1) : "");
    if (view.row_count() != want[i].size()) {
      c->fail(name + ": " + std::to_string(view.row_count()) + " rows, expected " + std::to_string(want[i].size()));
      // Skips only this table; the tables after it still correspond and are compared.
      continue;
    }
    for (std::size_t r = 0; r < view.row_count(); ++r) {
      const json& row = want[i][r];
      std::string where = name + " row " + std::to_string(r + 1);
      if (row.contains("label")) {
        where += " (" + row.value("label", "") + ")";
        // Compared exactly, with case, unlike effect names. A wrong label does not stop the
        // numbers of the row from being compared.
        if (view.text(r, "Label") != row.value("label", "")) c->fail(where + ": Label \"" + view.text(r, "Label") + "\"");
      } else {
        where += " (" + row_label(row) + ")";
      }
      check_row_labels(where, view, r, row, c);
      compare_row(where, view, r, row);
    }
  }
}

void compare_inference(const json& run, const json& expected, const PeerTolerances& tol, Checker* c) {
  auto estimate_row = [&](const std::string& where, const TableView& view, std::size_t r, const json& row) {
    check_estimate_row(where, view, r, row, tol, c);
  };
  auto test_row = [&](const std::string& where, const TableView& view, std::size_t r, const json& row) {
    check_test_row(where, view, r, row, tol, c);
  };
  // The flag says how the peer file stores the key: true for a list of tables, false for one list
  // of rows. Differences use the estimate comparison, since their rows carry an estimate with its
  // error and t value.
  compare_ordered_tables(run, expected, "LSMeans", "lsmeans", true, c, estimate_row);
  compare_ordered_tables(run, expected, "Diffs", "diffs", true, c, estimate_row);
  compare_ordered_tables(run, expected, "Slices", "slices", true, c, test_row);
  compare_ordered_tables(run, expected, "Estimates", "estimates", false, c, estimate_row);
  compare_ordered_tables(run, expected, "Contrasts", "contrasts", false, c, test_row);
}

}  // namespace

namespace {

// The entries of a tolerance class by their names in tolerances.json.
struct ToleranceEntry {
  const char* key;
  double PeerTolerances::*field;
};
// Reading and printing both go through this list, so a quantity added here is handled by both, in
// this order.
constexpr ToleranceEntry kToleranceEntries[] = {
    {"reml_criterion", &PeerTolerances::reml_criterion}, {"criterion_above_peer", &PeerTolerances::criterion_above_peer},
    {"cov_parms", &PeerTolerances::cov_parms},
    {"fixed", &PeerTolerances::fixed},                   {"stderr", &PeerTolerances::stderr_fixed},
    {"blup", &PeerTolerances::blup},                     {"stderr_pred", &PeerTolerances::stderr_pred},
    {"f_value", &PeerTolerances::f_value},               {"prob_f", &PeerTolerances::prob_f},
    {"df", &PeerTolerances::df}};
// Fails the build when a double is added to PeerTolerances without an entry here; such a field
// would otherwise keep its default and not be read from the file. It relies on the struct holding
// doubles and nothing else.
static_assert(std::size(kToleranceEntries) * sizeof(double) == sizeof(PeerTolerances));

}  // namespace

bool read_peer_tolerances(const json& tolerances, const std::string& tolerance_class, PeerTolerances* out,
                          std::string* error) {
  if (!tolerances.contains(tolerance_class) || !tolerances[tolerance_class].is_object()) {
    *error = "no tolerance class \"" + tolerance_class + "\"";
    return false;
  }
  const json& t = tolerances[tolerance_class];
  // Filled apart from *out, so the caller's values stay as they were when an entry is rejected
  // halfway.
  PeerTolerances result;
  for (const auto& [key, field] : kToleranceEntries) {
    // Written as a negated >= so that a NaN would be refused along with negative numbers. Zero is
    // accepted and asks for exact agreement.
    if (!t.contains(key) || !t[key].is_number() || !(t[key].get<double>() >= 0)) {
      *error = "tolerance class \"" + tolerance_class + "\" lacks a non-negative \"" + key + "\"";
      return false;
    }
    result.*field = t[key].get<double>();
  }
  *out = result;
  return true;
}

std::string tolerances_text(const PeerTolerances& t) {
  std::string s;
  for (const auto& [key, field] : kToleranceEntries) {
    char buf[64];
    // Two digits, rounded to nearest, so the text may lie just below the true worst deviation:
    // 0.000123 prints as 0.00012. A tolerance copied from it needs some room above.
    std::snprintf(buf, sizeof buf, "%s%s %.2g", s.empty() ? "" : ", ", key, t.*field);
    s += buf;
  }
  return s;
}

// Searches the first step only, group by group, and returns the first table of that name, or null.
// The pointer leads into run and is valid only while run lives unchanged.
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
    // Fifteen digits give numeric levels their plain form, 3 as "3" and 0.1 as "0.1", so they
    // match the strings of the peer file; seventeen would print 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.15g", cell.get<double>());
    return buf;
  }
  return {};
}

// Text is not converted, even if it looks like a number: a string cell reads as missing, as do
// null and the object that marks a missing value.
double cell_number(const json& cell) {
  if (cell.is_number()) return cell.get<double>();
  return std::numeric_limits<double>::quiet_NaN();
}

std::vector<std::string> compare_with_peer(const json& run, const json& expected, const PeerTolerances& tolerances,
                                           PeerTolerances* achieved) {
  std::vector<std::string> out;
  // Must come before the checks: the Checker only ever raises these figures, so values left from
  // an earlier case would hide this one's.
  if (achieved != nullptr) *achieved = PeerTolerances{};
  Checker c(&out, achieved);
  // A failed step does not end the comparison. The functions run one after the other regardless,
  // so the returned list shows the outcome together with the tables it affected; their order only
  // sets the order of the messages.
  check_step_outcome(run, &c);
  compare_observations(run, expected, &c);
  compare_fit_statistics(run, expected, tolerances, &c);
  compare_cov_parms(run, expected, tolerances, &c);
  compare_fixed(run, expected, tolerances, &c);
  compare_tests(run, expected, tolerances, &c);
  compare_blups(run, expected, tolerances, &c);
  compare_inference(run, expected, tolerances, &c);
  return out;
}
