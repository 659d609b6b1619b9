// Data sets the statement readers open or measure: the PARMSDATA= data set opened against the
// input data set when PARMS is read (message 856/758 when it cannot be, reading goes on; 856/92
// and the step ends when it is the input data set), and
// the OUTPUT statement's count of input variables, asked of the host unless NOVAR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effect_test_harness.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"

namespace {

struct ParmsDataCase {
  const char* name;
  const char* program;
  int status;
  const char* messages;
  const char* opened_name;  // the name the open was asked for; null: no open asked
  bool opened;
};

const ParmsDataCase kParmsDataCases[] = {
    {"member", "model y = ; parms / parmsdata=parms;", 0, "", "parms", true},
    {"library_and_member", "model y = ; parms / pdata=work.parms;", 0, "", "work.parms", true},
    {"with_values", "model y = ; parms 1 2 / parmsdata=parms;", 0, "", "parms", true},
    {"cannot_open", "model y = ; parms / parmsdata=nothere;", 0, "856/758", "nothere", false},
    // Reading goes on after 758: a later statement's error is still found.
    {"reading_goes_on", "model y = ; parms / parmsdata=nothere; performance; performance;", 3000, "856/758 856/12",
     "nothere", false},
    {"values_only", "model y = ; parms 1 2;", 0, "", nullptr, false},
    // The input data set itself: one message, and the step ends.
    {"input_data_set", "model y = ; parms / parmsdata=trial;", 3000, "856/92", "trial", false},
};

class ParmsData : public ::testing::TestWithParam<ParmsDataCase> {};

TEST_P(ParmsData, OpensAgainstTheInput) {
  const ParmsDataCase& c = GetParam();
  EffectTestStep step;
  ASSERT_EQ(step.read(c.program), c.status) << step.message_ids();
  EXPECT_EQ(step.message_ids(), c.messages);
  if (c.opened_name == nullptr) {
    EXPECT_TRUE(step.open_calls.empty());
    if (c.status == 0) {
      EXPECT_EQ(step.state->options.parms->data_set, nullptr);
    }
    return;
  }
  ASSERT_EQ(step.open_calls.size(), 1u);
  EXPECT_EQ(step.open_calls[0].name, c.opened_name);
  EXPECT_EQ(step.open_calls[0].input, step.state->options.input_data_set);
  EXPECT_NE(step.open_calls[0].input, nullptr);
  const ParmsStatement* parms = step.state->options.parms;
  if (std::string(c.messages) == "856/92") {  // the step ended at the PARMS statement
    EXPECT_EQ(parms, nullptr);
    return;
  }
  ASSERT_NE(parms, nullptr);
  EXPECT_NE(parms->data_set, nullptr);
  EXPECT_EQ(parms->parms_data, c.opened ? &step.secondary_input_tag : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParmsData, ::testing::ValuesIn(kParmsDataCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct InputCountCase {
  const char* name;
  const char* program;
  int expected_count;  // the fixture data set has 15 variables
  bool asked;
};

const InputCountCase kInputCountCases[] = {
    {"pred", "model y = ; output out=o pred;", 15, true},
    {"allstats", "model y = ; output out=o / allstats;", 15, true},
    {"novar", "model y = ; output out=o pred / novar;", 0, false},
    {"no_output_statement", "model y = ;", 0, false},
};

class InputVariableCount : public ::testing::TestWithParam<InputCountCase> {};

TEST_P(InputVariableCount, ComesFromTheRereadPreparation) {
  const InputCountCase& c = GetParam();
  EffectTestStep step;
  ASSERT_EQ(step.read(c.program), 0) << step.message_ids();
  EXPECT_EQ(step.state->options.input_variable_count, c.expected_count);
  if (c.asked) {
    ASSERT_EQ(step.reread_data_sets.size(), 1u);
    EXPECT_EQ(step.reread_data_sets[0], step.state->options.input_data_set);
  } else {
    EXPECT_TRUE(step.reread_data_sets.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InputVariableCount, ::testing::ValuesIn(kInputCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A count already known is not asked again (the OUTPUT reader runs once per step, but the
// count may come from elsewhere first).
TEST(InputVariableCount, KnownCountIsKept) {
  EffectTestStep step;
  ASSERT_EQ(step.read("model y = ; output out=o pred;"), 0);
  step.reread_data_sets.clear();
  step.state->options.input_variable_count = 4;
  step.state->options.output_request = nullptr;
  ReaderRecords records;
  start_reader_records(step.state->options, records);
  ASSERT_EQ(step.call_until_end([&] { parse_output_statement(step.state->options, records, step.context.first_statement); }), 0);
  EXPECT_EQ(step.state->options.input_variable_count, 4);
  EXPECT_TRUE(step.reread_data_sets.empty());
}

}  // namespace
