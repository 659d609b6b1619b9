// The ranges of the numeric options: every value slot and number list the grammar fills has
// its row, a value on a bound passes and one just beyond it ends the step before any reader
// with the message that names the option, the value and the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "effect_test_harness.h"
#include "grammar_source.h"
#include "parse/statements/option_ranges.h"

namespace {

namespace gg = grammargen;

constexpr int kValueAction = 6;  // {6:slot[,form]}: the next value into a slot (form 1: a number)
constexpr int kListAction = 8;   // {8:slot,kind}: a list; kind 4 holds numbers

// The statement records of the grammar that each keyword of the table reads.
const std::map<std::string, std::set<std::string>> kRecordsOfKeyword = {
    {"TOVARIN", {"proc"}},     {"MODEL", {"model"}},         {"RANDOM", {"random", "covariance"}},
    {"TEST", {"test"}},        {"LSMEAN", {"lsmeans"}},      {"ESTIMATE", {"estimate"}},
    {"CONTRAST", {"estimate"}}, {"PARMS", {"parms"}},        {"OUTPUT", {"output"}},
    {"NLOPTIONS", {"nloptions"}}, {"EFFECT", {"effect"}},
};

// Numeric slots that hold no user value with a range of its own, and why.
const std::map<std::pair<std::string, int>, const char*> kWithoutRow = {
    {{"covariance", 8}, "the band of TYPE=, also the grammar's code for no band; its reader refuses a band below 1"},
    {{"random", 8}, "the band of TYPE= (as above)"},
    {{"repeated", 8}, "the band of TYPE= (as above)"},
    {{"repeated", 5}, "R= subjects: the reader takes whole numbers from 1 only"},
    {{"repeated", 6}, "RC= subjects (as R=)"},
    {{"repeated", 7}, "RCI= subjects (as R=)"},
    {{"repeated", 9}, "RI= subjects (as R=)"},
    {{"repeated", 10}, "RCORR= subjects (as R=)"},
    {{"covariance", 6}, "RC= subjects (as R=)"},
    {{"covariance", 7}, "RCI= subjects (as R=)"},
    {{"covariance", 9}, "RI= subjects (as R=)"},
    {{"covariance", 10}, "RCORR= subjects (as R=)"},
};

// (record, slot) of every number the grammar stores: value actions of the number form and
// lists of numbers, in the rules each record of the %names section reads.
std::set<std::pair<std::string, int>> numeric_slots(const gg::Grammar& g) {
  std::vector<std::vector<int>> by_lhs(g.nonterminals.size());
  for (std::size_t p = 0; p < g.productions.size(); ++p)
    by_lhs[static_cast<std::size_t>(g.productions[p].lhs)].push_back(static_cast<int>(p));
  std::set<std::pair<std::string, int>> slots;
  for (const gg::RecordNames& record : g.records) {
    std::set<int> seen(record.rules.begin(), record.rules.end());
    std::vector<int> open(record.rules.begin(), record.rules.end());
    while (!open.empty()) {
      const int n = open.back();
      open.pop_back();
      for (int p : by_lhs[static_cast<std::size_t>(n)]) {
        for (const gg::BodySymbol& s : g.productions[static_cast<std::size_t>(p)].body) {
          if (s.kind == gg::BodySymbol::kNonterminal && seen.insert(s.index).second) open.push_back(s.index);
          if (s.kind != gg::BodySymbol::kAction) continue;
          const gg::Action& a = g.actions[static_cast<std::size_t>(s.index)];
          const bool number = a.kind == kValueAction && (a.args.size() < 2 || a.args[1] == 1);
          const bool numbers = a.kind == kListAction && a.args.size() == 2 && a.args[1] == 4;
          if (number || numbers) slots.insert({record.name, a.args[0]});
        }
      }
    }
  }
  return slots;
}

TEST(OptionRanges, EveryNumberTheGrammarStoresHasARow) {
  gg::Grammar grammar;
  std::string error;
  ASSERT_TRUE(gg::read_grammar_source(QOR_SOURCE_DIR "/src/parse/grammar/tovarin.grammar", grammar, error)) << error;
  std::set<std::pair<std::string, int>> covered;
  for (const OptionRange& r : option_ranges()) {
    ASSERT_TRUE(kRecordsOfKeyword.count(r.record)) << r.record;
    for (const std::string& record : kRecordsOfKeyword.at(r.record)) covered.insert({record, r.slot});
  }
  // The OUTPUT statement's lists of numbers hold the BLUP and NOBLUP codes of each statistic.
  auto is_output_variant_list = [](const std::pair<std::string, int>& s) { return s.first == "output" && s.second % 4 == 2; };
  const auto slots = numeric_slots(grammar);
  EXPECT_GT(slots.size(), 80u);  // the walk found the statements' options
  for (const auto& slot : slots) {
    if (covered.count(slot) || kWithoutRow.count(slot) || is_output_variant_list(slot)) continue;
    ADD_FAILURE() << "no range for slot " << slot.second << " of record " << slot.first;
  }
}

TEST(OptionRanges, BoundsAreInsideOrOutsideAsTheRowSays) {
  const OptionRange closed{"MODEL", "MODEL", "ZETA=", 22, 0, 1, 0};
  const OptionRange open{"MODEL", "MODEL", "ALPHA=", 15, 0, 1, kRangeLowOpen | kRangeHighOpen};
  const OptionRange missing{"MODEL", "MODEL", "DDF=", 23, 0, 5, kRangeMissingOk};
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(value_in_range(closed, 0));
  EXPECT_TRUE(value_in_range(closed, 1));
  EXPECT_FALSE(value_in_range(closed, std::nextafter(1.0, 2.0)));
  EXPECT_FALSE(value_in_range(closed, -0.0 - 1e-300));
  EXPECT_FALSE(value_in_range(open, 0));
  EXPECT_FALSE(value_in_range(open, 1));
  EXPECT_TRUE(value_in_range(open, 0.05));
  EXPECT_FALSE(value_in_range(closed, nan));
  EXPECT_TRUE(value_in_range(missing, nan));
  EXPECT_FALSE(value_in_range(missing, inf));
  EXPECT_FALSE(value_in_range(OptionRange{"PARMS", "PARMS", "x", 1, -1.7976931348623157e308, 1.7976931348623157e308, 0}, -inf));
}

struct RangeCase {
  const char* name;
  const char* program;
  int status;            // 0 or the parse failure status
  const char* arguments; // of message 856/2100 or 856/2101, joined with "|" ("" when none)
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class OptionRangeSteps : public ::testing::TestWithParam<RangeCase> {};

TEST_P(OptionRangeSteps, EndBeforeTheReadersOrPass) {
  const RangeCase& c = GetParam();
  EffectTestStep step;
  EXPECT_EQ(step.read(c.program), c.status) << step.message_ids();
  // The recorder keeps each text argument as its length and its text: keep the texts.
  std::string arguments;
  for (const RecordedMessage& m : step.messages) {
    if (m.catalog != 856 || (m.number != 2100 && m.number != 2101)) continue;
    std::size_t start = 0;
    for (int k = 0; start <= m.args.size(); ++k) {
      const std::size_t end = std::min(m.args.find('|', start), m.args.size());
      if (k % 2 == 1) arguments += (arguments.empty() ? "" : "|") + m.args.substr(start, end - start);
      start = end + 1;
    }
  }
  EXPECT_EQ(arguments, c.arguments) << step.message_ids();
  if (c.status != 0) {
    EXPECT_EQ(step.messages.size(), 1u) << "the range message comes first and alone: " << step.message_ids();
  }
}

const RangeCase kRangeCases[] = {
    // TRUNCATE= is a width of formatted values: a record holds at most 32767 bytes of one.
    {"truncate_widest", "class a / truncate=32767; model y = a;", 0, ""},
    {"truncate_past_the_widest", "class a / truncate=32768; model y = a;", 2000, "32768|TRUNCATE=|CLASS|between -1 and 32767"},
    {"truncate_largest_int", "class a / truncate=2147483647; model y = a;", 2000,
     "2147483647|TRUNCATE=|CLASS|between -1 and 32767"},
    // ALPHA= is a probability strictly between 0 and 1, in every statement.
    {"model_alpha_zero", "model y = / alpha=0;", 2000, "0|ALPHA=|MODEL|strictly between 0 and 1"},
    {"model_alpha_one", "model y = / alpha=1;", 2000, "1|ALPHA=|MODEL|strictly between 0 and 1"},
    {"random_alpha_one", "class a; model y = ; random a / alpha=1;", 2000, "1|ALPHA=|RANDOM|strictly between 0 and 1"},
    {"lsmeans_alpha_zero", "class a; model y = a; lsmeans a / alpha=0;", 2000, "0|ALPHA=|LSMEANS|strictly between 0 and 1"},
    {"estimate_alpha_one", "class a; model y = a; estimate 'x' a 1 -1 / alpha=1;", 2000,
     "1|ALPHA=|ESTIMATE|strictly between 0 and 1"},
    {"output_alpha_one", "model y = ; output out=o pred / alpha=1;", 2000, "1|ALPHA=|OUTPUT|strictly between 0 and 1"},
    // Degrees of freedom are not negative; a missing one keeps the default.
    {"model_ddf_negative", "model y = / ddf=1 -2 . 4;", 2000, "-2|DDF=|MODEL|finite and at least 0, or a missing value"},
    {"model_ddf_missing", "model y = / ddf=1 . 4;", 0, ""},
    // An iterative solve's relative residual cannot fall below the machine precision.
    {"blup_tolerance_zero", "tovarin data=trial blup(tol=0 maxiter=1000000000)=b; model y = ;", 2000,
     "0|BLUP(TOL=)|TOVARIN|finite and at least 2.22044604925031E-16"},
    {"blup_maxiter_largest_int", "tovarin data=trial blup(maxiter=2147483647)=b; model y = ;", 0, ""},
    {"blup_maxiter_past_an_int", "tovarin data=trial blup(maxiter=3e9)=b; model y = ;", 2000,
     "3000000000|BLUP(MAXITER=)|TOVARIN|between 0 and 2147483647"},
    // Constructed effects: their columns grow with knots and degrees.
    {"spline_equal_knots", "effect sp = spline(x1 / knotmethod=equal(65536)); model y = sp;", 2000,
     "65536|KNOTMETHOD=EQUAL(n) or PERCENTILES(n)|EFFECT|between 0 and 1000"},
    {"spline_percentiles", "effect sp = spline(x1 / knotmethod=percentiles(1001)); model y = sp;", 2000,
     "1001|KNOTMETHOD=EQUAL(n) or PERCENTILES(n)|EFFECT|between 0 and 1000"},
    {"spline_degree", "effect sp = spline(x1 / degree=65536); model y = sp;", 2000, "65536|DEGREE=|EFFECT|between 0 and 100"},
    {"polynomial_degree", "effect sp = poly(x1 / degree=101); model y = sp;", 2000, "101|DEGREE=|EFFECT|between 1 and 100"},
    {"percentile_list_too_long", "effect sp = spline(x1 / knotmethod=percentilelist(0 to 100 by 0.05)); model y = sp;", 2000,
     "KNOTMETHOD=PERCENTILELIST|EFFECT|2001|1000"},
    {"knot_beyond_the_data_size", "effect sp = spline(x1 / knotmethod=list(1 2e154)); model y = sp;", 2000,
     "2E154|KNOTMETHOD=LIST, RANGEFRACTIONS or LISTWITHBOUNDARY|EFFECT|between -1.34078079299426E154 and 1.34078079299426E154"},
    // Coefficients meet the data: their size is the data's.
    {"estimate_coefficient_past_the_data_size", "class a; model y = a; estimate 'e' a 1e308 1e308;", 2000,
     "1E308|a coefficient|ESTIMATE|between -1.34078079299426E154 and 1.34078079299426E154"},
    // Counts the optimizer keeps in ints.
    {"nloptions_maxiter_past_an_int", "model y = ; nloptions maxiter=3e9;", 2000,
     "3000000000|MAXITER=|NLOPTIONS|between 0 and 2147483647, or a missing value"},
    {"nloptions_criterion_count_zero", "model y = ; nloptions gconv=1e-8 0;", 2000,
     "0|GCONV= (its count)|NLOPTIONS|between 1 and 2147483647"},
    {"nloptions_dampstep_zero", "model y = ; nloptions dampstep=0;", 2000, "0|DAMPSTEP=|NLOPTIONS|finite and greater than 0"},
    {"parms_hold_position_zero", "class a; model y = ; random a; parms 1 2 / hold=0;", 2000, "0|HOLD=|PARMS|between 1 and 2147483647"},
};

INSTANTIATE_TEST_SUITE_P(Statements, OptionRangeSteps, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

}  // namespace
