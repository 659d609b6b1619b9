// Every statement of the grammar, and every keyword alternative of the choices inside it (each
// option, each option value, each alias), runs through the built runner; a case must change
// the step's tables or say something (a note the step without it does not give, a warning, an
// error), and an alias must give exactly what its primary keyword gives. The cases come from
// the grammar source that the parser's tables are generated from, so an option added to the
// grammar is run here without a new test; this file only says where each statement goes in a
// step (kStatements) and, where the generated text cannot show an option, how to write it.
//
// A case's text is derived from the statement's rule: the path from the statement down to the
// alternative is followed, every other part takes its shortest form (or the statement's fill),
// numbers come from the range the grammar checks them against. The case is compared with the
// same text without it: the alternative's list element dropped, its optional part left empty,
// or the whole statement left out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coverage_grammar.h"
#include "parse/effects/misplaced_words.h"

namespace {

using namespace coverage_test;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kSource = QOR_SOURCE_DIR;


// The usual step: a random intercept per subject.
const std::string kMixed = "PROC TOVARIN DATA=cov;\nCLASS a b s;\nMODEL y = a x;\nRANDOM int / SUBJECT=s;\n{}\n";

const std::vector<CoverageRule>& statements() {
  static const std::vector<CoverageRule> entries = {
      {"proc_stmt", "PROC {}\nCLASS a s n;\nMODEL y = a n x / S;\nRANDOM int / SUBJECT=s S;\nPARMS (1.2) (0.8);\n",
       "TOVARIN DATA=cov",
       {{"proc_options", "DATA=cov"},
        {"data_set", "cov"},
        {"proc_option: BLUP blup_options = data_set > data_set", "blupout"}},
       "s"},
      {"by_stmt", "PROC TOVARIN DATA=cov;\n{}\nCLASS a s;\nMODEL y = a x;\nRANDOM int / SUBJECT=s;\n", "BY g",
       {{"by_stmt: BY by_notsorted by_list > by_list", "g"}}, "g"},
      {"class_stmt", "PROC TOVARIN DATA=cov;\n{}\nMODEL y = a x;\nRANDOM int / SUBJECT=s;\n", "CLASS s a",
       {{"class_stmt: class_keyword class_list class_options > class_list", "s a"},
        {"class_items: class_items class_item > class_items", "s"}},
       "a"},
      {"id_stmt", "PROC TOVARIN DATA=cov;\n{}\nCLASS a s;\nMODEL y = a x;\nOUTPUT OUT=o PRED=p;\n", "ID s", {}, "s"},
      {"weight_stmt", "PROC TOVARIN DATA=cov;\nCLASS a s;\nMODEL y = a x / S;\nRANDOM int / SUBJECT=s;\n{}\n", "WEIGHT w",
       {}, "w"},
      {"model_stmt", "PROC TOVARIN DATA=cov;\nCLASS a b s;\n{}\nRANDOM int / SUBJECT=s;\n", "MODEL y = a x",
       {{"variable", "y"}, {"model_effects", "a x"}, {"model_option_list", "S"}}, "b"},
      // b, not the intercept: an intercept without SUBJECT= has one level, which a WARNING says
      // in every case of the statement alike.
      {"random_stmt", "PROC TOVARIN DATA=cov;\nCLASS a b s;\nMODEL y = a x;\n{}\n", "RANDOM b x / SUBJECT=s",
       {{"random_effects", "b x"}}, "s"},
      {"repeated_stmt", "PROC TOVARIN DATA=cov;\nCLASS a b s t;\nMODEL y = a x;\n{}\n", "REPEATED t / SUBJECT=s",
       {{"repeated_effects", "t"}, {"repeated_option_list", "SUBJECT=s"}}, "s"},
      {"lsmeans_stmt", kMixed, "LSMEANS a",
       {{"lsmeans_effects", "a"}}, "a"},
      {"estimate_stmt", kMixed,
       "ESTIMATE 'd' a 1 -1", {{"estimate_rows", "'d' a 1 -1"}}, "a"},
      {"contrast_stmt", kMixed,
       "CONTRAST 'd' a 1 -1", {{"contrast_rows", "a 1 -1"}}, "a"},
      {"parms_stmt", kMixed,
       "PARMS (1.2) (0.8)", {{"parms_values", "(1.2) (0.8)"}, {"data_set", "parms"}}, "a"},
      {"output_stmt", kMixed,
       "OUTPUT OUT=o PRED=p", {{"output_items", "OUT=o"}, {"data_set", "o"}}, "p"},
      {"performance_stmt", kMixed,
       "PERFORMANCE", {}, "a"},
      {"nloptions_stmt",
       "PROC TOVARIN DATA=cov;\nCLASS a b s;\nMODEL y = a x;\nRANDOM int t / SUBJECT=s TYPE=UN;\n{}\n",
       "NLOPTIONS", {}, "a"},
      {"test_stmt", "PROC TOVARIN DATA=cov;\nCLASS a b s;\nMODEL y = a b x;\nRANDOM int / SUBJECT=s;\n{}\n", "TEST a",
       {{"test_effects", "a"}}, "a"},
      {"effect_stmt", "PROC TOVARIN DATA=cov;\nCLASS a s;\n{}\nMODEL y = a sp / S;\nRANDOM int / SUBJECT=s;\n",
       "EFFECT sp = SPLINE(x)", {{"name_value", "sp"}, {"variable_items", "x"}, {"variable", "x"}}, "x"},
  };
  return entries;
}

// ---- cases -----------------------------------------------------------------------------------

struct CoverageCase {
  std::string key;       // "rule: SYMBOLS" of the alternative, or the statement's rule
  std::string text;      // the statement with the case
  std::string base;      // the statement without it ("" : the statement left out)
  std::string primary;   // for an alias: the key of its primary alternative
};

// Cases written out where the generated text cannot show the alternative: key -> the statement
// with the case, and without it.
struct WrittenCase {
  const char* text;
  const char* base;
};
const std::map<std::string, WrittenCase>& written_cases() {
  static const std::map<std::string, WrittenCase> cases = {
      {"proc_option: DATA = data_set", {"TOVARIN DATA=cov", "TOVARIN"}},
      {"model_option: SOLUTION", {"MODEL y = a x / SOLUTION", "MODEL y = a x"}},
      {"number_to_m: TO sign constant_or_missing number_by", {"MODEL y = a x / S DF = 2 TO 3", "MODEL y = a x / S DF = 2"}},
      {"number_by: BY sign constant", {"MODEL y = a x / S DF = 2 TO 4 BY 2", "MODEL y = a x / S DF = 2 TO 4"}},
      {"number_to: TO sign constant number_by", {"REPEATED t / SUBJECT=s R = 1 TO 2", "REPEATED t / SUBJECT=s R = 1"}},
      {"covariance_type: AR ( number )", {"RANDOM b x / TYPE = AR(1)", "RANDOM b x /"}},
      {"covariance_type: TOEP$ toeplitz_band", {"RANDOM b x / TYPE = TOEP(1)", "RANDOM b x /"}},
      {"parms_option: LOWERB = number_list_m", {"PARMS (1.2) (0.8) / LOWERB = 1", "PARMS (1.2) (0.8) /"}},
      // s runs to two digits: TRUNCATE=1 would leave its values no room (an ERROR).
      {"class_option: TRUNCATE = signed_integer", {"CLASS s a / TRUNCATE = 2", "CLASS s a /"}},
      {"nl_option: MAXSTEP = constant", {"NLOPTIONS MAXSTEP = 0.001", "NLOPTIONS"}},
      {"nl_option: MAXTIME = constant", {"NLOPTIONS MAXTIME = 0", "NLOPTIONS"}},
      {"nl_option: FSIZE = constant", {"NLOPTIONS FSIZE = 1e6", "NLOPTIONS"}},
      {"nl_option: XSIZE = constant", {"NLOPTIONS XCONV = 1e-4 XSIZE = 1e6", "NLOPTIONS XCONV = 1e-4"}},
      {"update_keyword: UPDATE", {"NLOPTIONS UPDATE = DDFP", "NLOPTIONS"}},
      {"instep_keyword: INSTEP", {"NLOPTIONS INSTEP = 1e-4", "NLOPTIONS"}},
      {"dampstep_keyword: DAMPSTEP", {"NLOPTIONS DAMPSTEP = 0.1", "NLOPTIONS"}},
      {"lsprecision_keyword: LSPRECISION", {"NLOPTIONS LSPRECISION = 1e-6", "NLOPTIONS"}},
      {"absconv_keyword: ABSCONV", {"NLOPTIONS ABSCONV = 1e10", "NLOPTIONS"}},
      // The fit converges cleanly at its eighth iteration, where no step lowers the objective
      // any further: a loose GCONV= that ends it at the second shows MINITER= going on.
      {"miniter_keyword: MINITER", {"NLOPTIONS GCONV = 1e-3 MINITER = 6", "NLOPTIONS GCONV = 1e-3"}},
      {"spline_option: KNOTMIN = signed", {"EFFECT sp = SPLINE(x / KNOTMIN = -100)", "EFFECT sp = SPLINE(x)"}},
      {"spline_option: KNOTMAX = signed", {"EFFECT sp = SPLINE(x / KNOTMAX = 100)", "EFFECT sp = SPLINE(x)"}},
      {"spline_option: SEPARATE", {"EFFECT sp = SPLINE(x t / SEPARATE)", "EFFECT sp = SPLINE(x t)"}},
      {"basis_option: NOINT", {"EFFECT sp = SPLINE(x / BASIS = TPF(NOINT))", "EFFECT sp = SPLINE(x / BASIS = TPF)"}},
      {"basis_option: NOPOWERS", {"EFFECT sp = SPLINE(x / BASIS = TPF(NOPOWERS))", "EFFECT sp = SPLINE(x / BASIS = TPF)"}},
      {"polynomial_option: LABELSTYLE = label_style",
       {"EFFECT sp = POLY(x t / DEGREE = 2 LABELSTYLE = EXPAND)", "EFFECT sp = POLY(x t / DEGREE = 2)"}},
      {"polynomial_option: LABELSTYLE = ( label_style_list )",
       {"EFFECT sp = POLY(x t / DEGREE = 2 LABELSTYLE = (EXPAND INCLUDENAME))", "EFFECT sp = POLY(x t / DEGREE = 2)"}},
      {"mdegree_keyword: MDEGREE", {"EFFECT sp = POLY(x t / DEGREE = 2 MDEGREE = 1)", "EFFECT sp = POLY(x t / DEGREE = 2)"}},
      {"label_style: EXPONENT = QS",
       {"EFFECT sp = POLY(x / DEGREE = 2 LABELSTYLE = EXPONENT = '**')", "EFFECT sp = POLY(x / DEGREE = 2)"}},
      {"label_style: EXPAND", {"EFFECT sp = POLY(x / DEGREE = 2 LABELSTYLE = EXPAND)", "EFFECT sp = POLY(x / DEGREE = 2)"}},
      {"label_style: PRODUCTSYMBOL = NONE",
       {"EFFECT sp = POLY(x t / DEGREE = 2 LABELSTYLE = PRODUCTSYMBOL = NONE)", "EFFECT sp = POLY(x t / DEGREE = 2)"}},
      {"label_style: PRODUCTSYMBOL = QS",
       {"EFFECT sp = POLY(x t / DEGREE = 2 LABELSTYLE = PRODUCTSYMBOL = '.')", "EFFECT sp = POLY(x t / DEGREE = 2)"}},
  };
  return cases;
}

// Alternatives that change nothing a step shows on this data, and why (a default given
// explicitly, a setting the data never reaches). A listed case that does show something fails:
// take it off the list.
const std::map<std::string, const char*>& same_as_without() {
  static const std::map<std::string, const char*> cases = {
      {"proc_option: NAMELEN = INT", "the effect names are shorter than 20 characters, the least NAMELEN= takes"},
      {"spline_option: KNOTMETHOD = knot_method", "KNOTMETHOD=EQUAL is the default knot method"},
      {"knot_method: EQUAL", "EQUAL without a count takes the default of 3 knots"},
      {"spline_option: BASIS = BSPLINE basis_options", "the B-spline basis is the default"},
      {"label_style: EXPONENT", "exponents written with ^ are the default label style"},
      {"standardize_method: METHOD = RANGE", "RANGE is the default standardization method"},
      {"standardize_kind: CENTERSCALE", "CENTERSCALE is the default standardization"},
      {"proc_option: SINGCHOL = number", "no pivot of the equations comes near the tolerance"},
      {"proc_option: ORDER = FORMATTED", "the default order"},
      {"proc_option: ORDER = INTERNAL", "without a format, numbers order the same by value and by formatted value"},
      {"proc_option: METHOD = REML", "the default method"},
      {"blup_option: METHOD = IOC", "the default BLUP method"},
      {"by_notsorted: NOTSORTED", "the data are sorted by g, so the groups are the same"},
      {"ref_value: LAST", "the default reference level"},
      {"class_option: TRUNCATE", "every level is shorter than the default length"},
      {"model_option: ZETA = number", "no estimability check of this model comes near the tolerance"},
      {"model_option: DDFM = RESIDUAL", "the default degrees of freedom"},
      {"random_option: NOFULLZ", "it changes how the data pass fetches rows, not what the fit gives"},
      {"covariance_type: VC", "the default covariance structure"},
      {"performance_option: THREADLEVELIZE", "the threaded level passes find the same levels"},
      {"technique: QUANEW", "the default technique"},
      {"update_method: DBFGS", "the default update"},
      {"update_method: BFGS", "computed as DBFGS: the same update of the Hessian approximation"},
      {"test_option: HTYPE = number", "HTYPE=3, the only type the grammar takes, is the default"},
      {"output_item: OUT = data_set", "the second OUT= names the same data set"},
      {"output_variant: BLUP", "the default variant"},
      {"output_variant: NOBLUP", "the data set holds PredPA instead of Pred, which this test does not read (tests/output does)"},
      {"output_option: NOMISS", "every observation of the coverage data has a response and its random-effect levels"},
      {"output_option: NOUNIQUE", "no two statistics share a name"},
      {"output_option: ALPHA = number", "no confidence limits are asked for"},
      {"lsmeans_option: SINGULAR = number", "every LS-mean of the model is estimable far from the tolerance"},
      {"estimate_option: SINGULAR = number", "the row a 1 -1 is estimable far from the tolerance"},
      {"contrast_option: SINGULAR = number", "the row a 1 -1 is estimable far from the tolerance"},
  };
  return cases;
}

// The procedure statement starts every step: it is never left out.
bool is_required(const CoverageRule& entry) { return entry.frame.rfind("PROC {}", 0) == 0; }

std::vector<CoverageCase> cases_of(const GrammarIndex& g, const CoverageRule& entry,
                                   std::set<int>* covered_choices) {
  const int statement = g.nonterminal.at(entry.rule);
  std::vector<CoverageCase> cases;
  if (!is_required(entry)) cases.push_back({entry.rule, entry.plain, "", ""});
  std::vector<int> choices;
  for (int n : g.reaches[static_cast<std::size_t>(statement)])
    if (is_choice(g, n) && covered_choices->insert(n).second) choices.push_back(n);
  for (int n : choices) {
    const std::vector<int>& alternatives = g.productions[static_cast<std::size_t>(n)];
    for (int p : alternatives) {
      bool keyword_led = false;
      for (const gg::BodySymbol& s : g.grammar.productions[static_cast<std::size_t>(p)].body) {
        if (s.kind == gg::BodySymbol::kAction) continue;
        keyword_led = is_keyword(g, s);
        break;
      }
      if (!keyword_led) continue;
      CoverageCase c;
      c.key = production_key(g, p);
      int primary = -1;
      for (int q : alternatives) {
        if (q == p) break;
        if (are_aliases(g, q, p)) {
          primary = q;
          c.primary = production_key(g, q);
          break;
        }
      }
      const std::vector<PathStep> path = path_to(g, statement, n, p);
      if (path.empty()) {
        ADD_FAILURE() << c.key << ": no path from " << entry.rule;
        continue;
      }
      c.text = write_case_text(g, entry, statement, path, path.size());
      // The base: cut at the deepest step of the path that may be left out.
      std::size_t cut = path.size();
      for (std::size_t k = path.size(); k-- > 1;) {
        const PathStep& step = path[k];
        bool recursive = false;
        for (const gg::BodySymbol& s : g.grammar.productions[static_cast<std::size_t>(step.production)].body)
          if (s.kind == gg::BodySymbol::kNonterminal && s.index == step.nonterminal) recursive = true;
        if (is_nullable(g, step.nonterminal) || recursive) {
          cut = k;
          break;
        }
      }
      c.base = cut < path.size() ? write_case_text(g, entry, statement, path, cut) : "";
      if (auto it = written_cases().find(c.key); it != written_cases().end()) {
        c.text = it->second.text;
        c.base = it->second.base;
      } else if (auto written = primary >= 0 ? written_cases().find(c.primary) : written_cases().end();
                 written != written_cases().end()) {
        // An alias of a written case: the same text with the alias in place of its primary.
        const auto [from, to] = differing_keywords(g, primary, p);
        c.text = replace_word(written->second.text, from, to);
        c.base = written->second.base;
      }
      cases.push_back(c);
    }
  }
  return cases;
}

// ---- running --------------------------------------------------------------------------------

struct StepOutcome {
  std::string tables;                 // the step's tables, as JSON text
  std::vector<std::string> messages;  // "SEVERITY: text", line numbers left out
  int status = 0;
};

std::string step_text(const CoverageRule& entry, const std::string& statement) {
  std::string frame = entry.frame;
  const std::size_t at = frame.find("{}");
  frame.replace(at, 2, statement.empty() ? std::string() : statement + ";");
  return frame + "RUN;\n";
}

// Runs the steps as one program; `log` receives the runner's standard error.
std::vector<StepOutcome> run_steps(const std::vector<std::string>& steps, const fs::path& folder,
                                   const std::string& name, std::string* log) {
  const fs::path program = folder / (name + ".qor");
  const fs::path json = folder / (name + ".json");
  const fs::path errors = folder / (name + ".log");
  {
    std::ofstream out(program);
    for (const std::string& step : steps) out << step;
  }
  const std::string command = "QOR_TEST_FIXED_CLOCK=0 " + std::string(QOR_RUNNER_PATH) + " run " + program.string() +
                              " --data " + folder.string() + " --json " + json.string() + " >/dev/null 2>" + errors.string();
  std::system(command.c_str());
  {
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    *log = text.str();
  }
  std::ifstream in(json);
  std::stringstream text;
  text << in.rdbuf();
  const Json document = Json::parse(text.str(), nullptr, false);
  std::vector<StepOutcome> outcomes;
  if (document.is_discarded()) return outcomes;
  static const std::regex line_number("line [0-9]+");
  for (const Json& step : document["steps"]) {
    StepOutcome o;
    o.tables = step["groups"].dump();
    o.status = step["status"].get<int>();
    for (const Json& m : step["log"]) {
      const std::string message = m["text"].get<std::string>();
      if (m["catalog"] == 0 && message.rfind("PROC ", 0) == 0) continue;  // the runner's closing note
      o.messages.push_back(m["severity"].get<std::string>() + ": " + std::regex_replace(message, line_number, "line #"));
    }
    outcomes.push_back(o);
  }
  return outcomes;
}

bool has_parser_refusal(const StepOutcome& o) {
  for (const std::string& m : o.messages)
    if (m.find("Syntax error") != std::string::npos || m.find(" is out of range") != std::string::npos ||
        m.find("not found.") != std::string::npos || m.find("is not in the input data set") != std::string::npos)
      return true;
  return false;
}

std::string describe(const StepOutcome& o) {
  std::string text = "status " + std::to_string(o.status);
  for (const std::string& m : o.messages) text += "\n      " + m;
  return text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `text` holds `word` with no letter, digit or underscore on either side.
bool has_word(const std::string& text, const std::string& word) {
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !is_word(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !is_word(text[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// The tables a step wrote that docs/tables.md does not describe: each table name, and each
// column (a numbered column such as Parm3 as `Parm1`) other than those named after a variable.
std::set<std::string> undocumented_tables(const std::string& tables, const std::string& docs,
                                          const std::set<std::string>& variables) {
  std::set<std::string> missing;
  std::vector<const Json*> items;
  const Json groups = Json::parse(tables, nullptr, false);
  if (groups.is_discarded()) return missing;
  for (const Json& group : groups)
    for (const Json& item : group["items"]) items.push_back(&item);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Json& item = *items[k];
    if (item.contains("items"))
      for (const Json& inner : item["items"]) items.push_back(&inner);
    if (item.value("kind", "") != "table") continue;
    const std::string name = item["name"].get<std::string>();
    if (docs.find("`" + name + "`") == std::string::npos) missing.insert(name);
    for (const Json& column : item["columns"]) {
      std::string c = column["name"].get<std::string>();
      // A variable's column, or its second-level column "_" + variable of the Diffs tables.
      const bool second_level = c.size() > 1 && c[0] == '_' && variables.count(c.substr(1)) != 0;
      // A constructed effect's column is named by its EFFECT statement (sp, sp_x, _sp).
      const bool piece = c == "sp" || c.rfind("sp_", 0) == 0 || c.rfind("_sp", 0) == 0;
      if (variables.count(c) || second_level || piece || column.value("hidden", false)) continue;
      const std::size_t digits = c.find_last_not_of("0123456789");
      if (digits + 1 < c.size()) c = c.substr(0, digits + 1) + "1";
      if (docs.find("`" + c + "`") == std::string::npos) missing.insert(name + "." + c);
    }
  }
  return missing;
}

// Whether a case shows output or a message: other tables than its base, a warning or an error,
// or a note the base does not give.
bool shows_something(const StepOutcome& run, const StepOutcome& base) {
  if (run.tables != base.tables) return true;
  for (const std::string& m : run.messages) {
    const bool new_note = std::find(base.messages.begin(), base.messages.end(), m) == base.messages.end();
    if (m.rfind("WARNING: ", 0) == 0 || m.rfind("ERROR: ", 0) == 0 || new_note) return true;
  }
  return false;
}

class StatementCoverage : public ::testing::TestWithParam<CoverageRule> {};

TEST_P(StatementCoverage, EveryCaseShowsOutputOrAMessage) {
  const CoverageRule& entry = GetParam();
  static const GrammarIndex g = read_grammar();
  ASSERT_TRUE(g.nonterminal.count(entry.rule)) << entry.rule << " is no rule of the grammar";
  // Each choice belongs to the first statement (in kStatements order) that reaches it.
  std::set<int> covered;
  std::vector<CoverageCase> cases;
  for (const CoverageRule& s : statements()) {
    std::vector<CoverageCase> mine = cases_of(g, s, &covered);
    if (s.rule == entry.rule) cases = std::move(mine);
  }

  const fs::path folder = fs::temp_directory_path() / ("qor_coverage_" + std::to_string(::getpid()) + "_" + entry.rule);
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(kSource + "/tests/statements/fixtures/coverage.csv", folder / "cov.csv");
  fs::copy_file(kSource + "/tests/statements/fixtures/coverage_parms.csv", folder / "parms.csv");

  // One step per distinct text: the statement left out, then each case and its base.
  std::vector<std::string> steps;
  std::map<std::string, std::size_t> step_of;
  auto step_for = [&](const std::string& statement) {
    const std::string text = step_text(entry, statement);
    auto [it, added] = step_of.emplace(text, steps.size());
    if (added) steps.push_back(text);
    return it->second;
  };
  if (!is_required(entry)) step_for("");
  for (const CoverageCase& c : cases) {
    step_for(c.text);
    step_for(c.base.empty() && is_required(entry) ? entry.plain : c.base);
  }
  std::string log;
  const std::vector<StepOutcome> outcomes = run_steps(steps, folder, entry.rule, &log);
  ASSERT_EQ(outcomes.size(), steps.size()) << "the runner did not write the JSON of every step:\n" << log;

  std::size_t aliases = 0;
  for (const CoverageCase& c : cases) aliases += c.primary.empty() ? 0 : 1;
  std::printf("%s: %zu cases (%zu aliases) in %zu steps\n", entry.rule.c_str(), cases.size(), aliases, steps.size());

  // Every table these steps wrote is described in the reference.
  const std::string tables_doc = read_text(kSource + "/docs/tables.md");
  const std::set<std::string> variables = {"g", "s", "a", "b", "t", "x", "y", "w", "c", "n"};
  std::set<std::string> undocumented;
  for (const StepOutcome& o : outcomes) {
    const std::set<std::string> missing = undocumented_tables(o.tables, tables_doc, variables);
    undocumented.insert(missing.begin(), missing.end());
  }
  for (const std::string& m : undocumented) ADD_FAILURE() << m << " is not described in docs/tables.md";

  std::map<std::string, const StepOutcome*> by_key;
  for (const CoverageCase& c : cases) {
    const StepOutcome& run = outcomes[step_of.at(step_text(entry, c.text))];
    const StepOutcome& base =
        outcomes[step_of.at(step_text(entry, c.base.empty() && is_required(entry) ? entry.plain : c.base))];
    by_key[c.key] = &run;
    SCOPED_TRACE(c.key + "\n    case: " + c.text + "\n    base: " + (c.base.empty() ? "(left out)" : c.base));
    EXPECT_FALSE(has_parser_refusal(run)) << "the parser refused the case's text:\n    " << describe(run);
    if (!c.primary.empty()) {
      auto primary = by_key.find(c.primary);
      ASSERT_NE(primary, by_key.end()) << "no case for the primary " << c.primary;
      EXPECT_EQ(run.tables, primary->second->tables) << "the alias shows other tables than " << c.primary;
      EXPECT_EQ(run.messages, primary->second->messages) << "the alias says other things than " << c.primary;
      continue;
    }
    const bool says_something = shows_something(run, base);
    for (const std::string& m : run.messages)
      if (m.rfind("ERROR: ", 0) == 0) std::printf("  %s refused: %s\n", c.key.c_str(), m.c_str());
    const auto allowed = same_as_without().find(c.key);
    if (allowed != same_as_without().end()) {
      EXPECT_FALSE(says_something) << "listed as showing nothing (" << allowed->second << "), but it does now";
      continue;
    }
    EXPECT_TRUE(says_something) << "neither output nor a message:\n    case " << describe(run) << "\n    base "
                                << describe(base);
  }
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Grammar, StatementCoverage, ::testing::ValuesIn(statements()),
                         [](const auto& info) { return std::string(info.param.rule); });

// The generator writes a case and its base as a user would, and the verdict tells a case that
// shows nothing from one that shows a table or says something.
TEST(StatementCoverageTable, CasesAreWrittenAndJudgedAsAUserWouldSeeThem) {
  const GrammarIndex g = read_grammar();
  std::set<int> covered;
  std::map<std::string, CoverageCase> all;
  for (const CoverageRule& entry : statements())
    for (const CoverageCase& c : cases_of(g, entry, &covered)) all[c.key] = c;
  struct Expected {
    const char* key;
    const char* text;
    const char* base;
    const char* primary;
  };
  const Expected expected[] = {
      {"covariance_type: UN", "RANDOM b x / TYPE = UN", "RANDOM b x /", ""},
      {"covariance_type: CSH", "RANDOM b x / TYPE = CSH", "RANDOM b x /", ""},
      {"covariance_type: AUTOREG$ ( number )", "RANDOM b x / TYPE = AUTOREG(1)", "RANDOM b x /",
       "covariance_type: AR ( number )"},
      {"model_option: ALPHA = number", "MODEL y = a x / S ALPHA = 0.5", "MODEL y = a x / S", ""},
      {"by_descending: DESCENDING", "BY DESCENDING g", "BY g", ""},
      {"weight_keyword: WEIGHTS$", "WEIGHTS w", "", "weight_keyword: WEIGHT"},
      {"update_keyword: UPD$", "NLOPTIONS UPD = DDFP", "NLOPTIONS", "update_keyword: UPDATE"},
  };
  for (const Expected& e : expected) {
    ASSERT_TRUE(all.count(e.key)) << e.key;
    EXPECT_EQ(all[e.key].text, e.text) << e.key;
    EXPECT_EQ(all[e.key].base, e.base) << e.key;
    EXPECT_EQ(all[e.key].primary, e.primary) << e.key;
  }

  const StepOutcome base{"[tables]", {"NOTE: Convergence criterion satisfied."}, 0};
  EXPECT_FALSE(shows_something(base, base));
  EXPECT_TRUE(shows_something({"[other tables]", base.messages, 0}, base));
  EXPECT_TRUE(shows_something({"[tables]", {"NOTE: Convergence criterion satisfied.", "NOTE: A new note."}, 0}, base));
  EXPECT_TRUE(shows_something({"[tables]", {"WARNING: Not built yet."}, 4}, {"[tables]", {"WARNING: Not built yet."}, 4}));
  EXPECT_FALSE(shows_something({"[tables]", {}, 0}, base));
}

// Every statement, option and keyword value of the grammar is in docs/statements.md.
TEST(StatementCoverageTable, EveryKeywordIsInTheReference) {
  const GrammarIndex g = read_grammar();
  const std::string docs = read_text(kSource + "/docs/statements.md");
  ASSERT_FALSE(docs.empty()) << "docs/statements.md is missing";
  std::set<int> keywords;
  std::set<int> covered;
  for (const CoverageRule& entry : statements()) {
    const int statement = g.nonterminal.at(entry.rule);
    std::set<int> rules = g.reaches[static_cast<std::size_t>(statement)];
    rules.insert(statement);
    for (int n : rules) {
      if (n != statement && !is_choice(g, n)) continue;
      for (int p : g.productions[static_cast<std::size_t>(n)])
        for (const gg::BodySymbol& s : g.grammar.productions[static_cast<std::size_t>(p)].body)
          if (is_keyword(g, s)) keywords.insert(s.index);
    }
  }
  for (int k : keywords) {
    std::string word = terminal_text(g, k);
    if (word.size() > 1 && word.back() == '$') word.pop_back();
    if (word == "TOVARIN") continue;
    EXPECT_TRUE(has_word(docs, word)) << word << " is not in docs/statements.md";
  }
}

// The keywords, as typed (without "$"), that can begin `body` from symbol `from` on.
void first_keywords(const GrammarIndex& g, const std::vector<gg::BodySymbol>& body, std::size_t from, std::set<int>& visited,
                    std::set<std::string>& out);

void first_keywords_of(const GrammarIndex& g, int nonterminal, std::set<int>& visited, std::set<std::string>& out) {
  if (!visited.insert(nonterminal).second) return;
  for (int p : g.productions[static_cast<std::size_t>(nonterminal)])
    first_keywords(g, g.grammar.productions[static_cast<std::size_t>(p)].body, 0, visited, out);
}

void first_keywords(const GrammarIndex& g, const std::vector<gg::BodySymbol>& body, std::size_t from, std::set<int>& visited,
                    std::set<std::string>& out) {
  for (std::size_t i = from; i < body.size(); ++i) {
    const gg::BodySymbol& s = body[i];
    if (s.kind == gg::BodySymbol::kAction) continue;
    if (s.kind == gg::BodySymbol::kTerminal) {
      if (!is_keyword(g, s)) return;
      std::string word = terminal_text(g, s.index);
      if (word.size() > 1 && word.back() == '$') word.pop_back();
      out.insert(word);
      return;
    }
    first_keywords_of(g, s.index, visited, out);
    if (!is_nullable(g, s.index)) return;
  }
}

// Whether `statement` reads an effect list (a list action of kind 8 whose list holds effects),
// where a name that is not found gets the hints of misplaced_words.
bool reads_effects(const GrammarIndex& g, int statement) {
  std::set<int> rules = g.reaches[static_cast<std::size_t>(statement)];
  rules.insert(statement);
  for (int n : rules)
    for (int p : g.productions[static_cast<std::size_t>(n)])
      for (const gg::BodySymbol& s : g.grammar.productions[static_cast<std::size_t>(p)].body) {
        if (s.kind != gg::BodySymbol::kAction) continue;
        const gg::Action& a = g.grammar.actions[static_cast<std::size_t>(s.index)];
        if (a.kind == 8 && a.args.size() >= 2 && a.args[1] == 15) return true;
      }
  return false;
}

// The options of `statement`: the keywords that can follow the "/" of its options part.
std::set<std::string> slash_options(const GrammarIndex& g, int statement) {
  std::set<std::string> options;
  for (int p : g.productions[static_cast<std::size_t>(statement)])
    for (const gg::BodySymbol& part : g.grammar.productions[static_cast<std::size_t>(p)].body) {
      if (part.kind != gg::BodySymbol::kNonterminal) continue;
      for (int q : g.productions[static_cast<std::size_t>(part.index)]) {
        const auto& body = g.grammar.productions[static_cast<std::size_t>(q)].body;
        std::size_t i = 0;
        while (i < body.size() && body[i].kind == gg::BodySymbol::kAction) ++i;
        if (i == body.size() || body[i].kind != gg::BodySymbol::kTerminal || terminal_text(g, body[i].index) != "/") continue;
        std::set<int> visited;
        first_keywords(g, body, i + 1, visited, options);
      }
    }
  return options;
}

// The words behind the hints "a semicolon may be missing" and "options follow a slash" are
// the grammar's: every statement keyword (aliases too), and for each statement that reads
// effects, every option after its slash. A statement or option added to the grammar fails
// here until the lists name it.
TEST(StatementCoverageTable, MisplacedWordHintsKnowTheGrammar) {
  const GrammarIndex g = read_grammar();
  const std::set<std::string> own_words = {"PROC", "RUN", "QUIT"};  // the program's, not the parser's
  std::set<std::string> listed(misplaced_words::kStatementWords.begin(), misplaced_words::kStatementWords.end());
  std::set<std::string> keywords;
  std::map<std::string, std::set<std::string>> options_of;
  for (int p : g.productions[static_cast<std::size_t>(g.nonterminal.at("statement"))]) {
    for (const gg::BodySymbol& s : g.grammar.productions[static_cast<std::size_t>(p)].body) {
      if (s.kind != gg::BodySymbol::kNonterminal) continue;
      std::set<int> visited;
      std::set<std::string> words;
      first_keywords_of(g, s.index, visited, words);
      const std::string& rule = g.grammar.nonterminals[static_cast<std::size_t>(s.index)];
      ASSERT_FALSE(words.empty()) << rule << " begins with no keyword";
      keywords.insert(words.begin(), words.end());
      if (!reads_effects(g, s.index)) continue;
      // The primary keyword, which names the statement: the one not written as a hidden alias.
      const std::set<std::string> terminals(g.grammar.terminals.begin(), g.grammar.terminals.end());
      std::string primary;
      for (const std::string& w : words)
        if (terminals.count(w)) primary = w;
      ASSERT_FALSE(primary.empty()) << rule;
      options_of[primary] = slash_options(g, s.index);
    }
  }
  for (const std::string& word : keywords) EXPECT_TRUE(listed.count(word)) << word << " is missing from kStatementWords";
  for (const std::string& word : listed)
    EXPECT_TRUE(keywords.count(word) || own_words.count(word)) << word << " in kStatementWords begins no statement";

  std::map<std::string, std::set<std::string>> hinted;
  for (const misplaced_words::StatementOptions& s : misplaced_words::kStatementOptions)
    hinted[std::string(s.statement)] = std::set<std::string>(s.options.begin(), s.options.end());
  for (const auto& [statement, options] : options_of) {
    SCOPED_TRACE(statement);
    ASSERT_TRUE(hinted.count(statement)) << statement << " reads effects but has no entry in kStatementOptions";
    EXPECT_EQ(hinted[statement], options);
  }
  for (const auto& [statement, options] : hinted)
    EXPECT_TRUE(options_of.count(statement)) << statement << " in kStatementOptions reads no effects";
}

// Every statement of the grammar has its place in kStatements.
TEST(StatementCoverageTable, EveryStatementOfTheGrammarHasAStep) {
  const GrammarIndex g = read_grammar();
  const int statement = g.nonterminal.at("statement");
  std::set<std::string> listed;
  for (const CoverageRule& s : statements()) listed.insert(s.rule);
  for (int p : g.productions[static_cast<std::size_t>(statement)]) {
    for (const gg::BodySymbol& s : g.grammar.productions[static_cast<std::size_t>(p)].body) {
      if (s.kind != gg::BodySymbol::kNonterminal) continue;
      const std::string& name = g.grammar.nonterminals[static_cast<std::size_t>(s.index)];
      EXPECT_TRUE(listed.count(name)) << name << " has no entry in kStatements";
    }
  }
}

}  // namespace
