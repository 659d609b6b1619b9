// The convergence status of a run from the library's return code and output record: status
// code, result and text (catalog texts, the library's own text with one severity prefix
// removed, the reasons of codes -1 to -11 wrapped with or without the iteration shown).
#include <cstring>
#include <string>

#include "bridge_step.h"
#include "estimate/bridge.h"
#include "state/label_slots.h"

namespace {

// One run outcome: the inputs up to shown_iteration are planted in the library's records and the
// procedure state, and status, result and text are what compose_convergence_status must make of
// them.
struct StatusCase {
  const char* name;
  // Zero does not settle the outcome by itself: with code 0 the criterion, the library's text, the
  // bounds, the technique and the objective still decide, giving status 0, 1 or 2 in the cases
  // below.
  int run_code;
  const char* criterion;     // satisfied criterion, or null
  const char* failure_text;  // the library's text, or null
  // At most 2, since FakeLibrary::bounds holds two entries; 0 hands over a null list.
  int bound_count;
  int technique;
  int no_iterations_word;
  double objective;
  // -1 means nothing was reported yet and is worded "before the first iteration" or "at the
  // starting point"; 0 already counts as an iteration and is shown as "iteration 0".
  int shown_iteration;
  // Two separate numbers: status is stored in the results, result is the return value. An
  // objective of 1.34e154 gives 2 and -32, while a special stop gives 3 and 0.
  int status, result;
  const char* text;
};

// Several rows fix which source wins when more than one is present: a satisfied criterion beats a
// failure text, the library's own text beats the reason of code -10, and code -7 is still a
// failure under technique 1. LongTextIsCutToTheBuffer picks its row by position, so new rows
// belong at the end.
const StatusCase kCases[] = {
    {"Criterion", 0, "GCONV", nullptr, 0, 10, 0, 5.0, 3, 0, 0, "Convergence criterion (GCONV=1e-08) satisfied."},
    {"CriterionBeforeFailureText", 0, "GCONV", "ERROR: lost", 0, 10, 0, 5.0, 3, 0, 0,
     "Convergence criterion (GCONV=1e-08) satisfied."},
    {"FailureTextLosesOnePrefix", 0, nullptr, "ERROR: NOTE: gave up", 0, 10, 0, 5.0, 3, 1, 4, "NOTE: gave up"},
    {"PrefixAloneStays", 0, nullptr, "NOTE: ", 0, 10, 0, 5.0, 3, 1, 4, "NOTE: "},
    {"TwentyOneCharacterNote", 0, nullptr, "NOTE: abcdefghijklmno", 0, 10, 0, 5.0, 3, 1, 4, "abcdefghijklmno"},
    {"AllOnBounds", 0, nullptr, nullptr, 2, 10, 0, 5.0, 3, 0, 0,
     "All parameters are on their bounds; no free direction lowers the objective."},
    {"TechniqueNone", 0, nullptr, nullptr, 0, 1, 0, 5.0, 0, 0, 0,
     "No optimization was performed; the values at the starting point are the results."},
    {"NoIterationWord", 0, nullptr, nullptr, 0, 10, 1, 5.0, 0, 0, 0,
     "No optimization was performed; the values at the starting point are the results."},
    {"ObjectiveTooLarge", 0, nullptr, nullptr, 0, 10, 0, 1.3407807929942596e154, 3, 2, -32,
     "The objective function is too large; the covariance parameters could not be estimated."},
    {"SpecialStop", 123456, nullptr, nullptr, 0, 10, 0, 5.0, 3, 3, 0, "The optimization stopped on a request of the optimizer."},
    {"NormalEnd", 0, nullptr, nullptr, 0, 10, 0, 5.0, 3, 0, 0, "The optimization ended normally."},
    {"TimeLimitBeforeFirstReport", -3, nullptr, nullptr, 0, 10, 0, 5.0, -1, 1, 4,
     "The optimization stopped before the first iteration: the time limit (MAXTIME=) was reached."},
    {"TimeLimitAfterReports", -3, nullptr, nullptr, 0, 10, 0, 5.0, 4, 1, 4,
     "The optimization stopped at iteration 4: the time limit (MAXTIME=) was reached."},
    {"IterationLimit", -1, nullptr, nullptr, 0, 10, 0, 5.0, 50, 1, 4,
     "The optimization stopped at iteration 50: the iteration limit (MAXITER=) was reached."},
    {"OutOfMemory", -11, nullptr, nullptr, 0, 10, 0, 5.0, 0, 1, 4,
     "The optimization stopped at iteration 0: the optimizer failed internally (out of memory)."},
    {"NegativeCodeWithOwnText", -10, nullptr, "WARNING: lower bound above upper bound", 0, 10, 0, 5.0, 0, 1, 4,
     "lower bound above upper bound"},
    {"NegativeCodeUnderTechniqueNone", -7, nullptr, nullptr, 0, 1, 1, 5.0, -1, 1, 4,
     "The optimization stopped before the first iteration: the objective or its derivatives could not be "
     "evaluated at the starting point."},
    {"Aborted", -10000000, nullptr, nullptr, 0, 10, 0, 5.0, 2, 1, 4, "The optimization was stopped by request."},
    {"ResidualCollapsed", -32, nullptr, nullptr, 0, 10, 0, 5.0, 2, 1, 4,
     "The residual variance fell below the SINGRES= tolerance (iteration 2); the point is rejected."},
    {"ResidualCollapsedAtTheStart", -32, nullptr, nullptr, 0, 10, 0, 5.0, -1, 1, 4,
     "The residual variance fell below the SINGRES= tolerance at the starting point; the point is rejected."},
    {"UnknownCode", -50, nullptr, nullptr, 0, 10, 0, 5.0, 2, 1, 4, "The optimization failed with the unexpected return code -50."},
};

// Library records the status reads, filled from a case.
struct FakeLibrary {
  BridgeOutput output{};
  BridgeOutputHolder holder{};
  OptimizerPoint point{};
  OptimizerCriterion criterion{};
  OptimizerState state{};
  std::int32_t word = 0;
  std::int32_t bounds[2] = {0, 1};

  // Links the records by pointers into this object, so it must not be copied or moved afterwards
  // and must outlive every read through `s`.
  void attach(ProcState* s, const StatusCase& c) {
    holder.output = &output;
    output.criterion_name = c.criterion;
    // Printed in the criterion text as "GCONV=1e-08"; it is set for every case, but shows only
    // where a criterion name is given.
    criterion.value = 1e-8;
    if (c.failure_text != nullptr) {
      output.failure_text = c.failure_text;
      // The length excludes the terminating null; without a text the pointer stays null and the
      // length 0.
      output.failure_text_length = static_cast<std::int32_t>(std::strlen(c.failure_text));
    }
    output.bound_list = c.bound_count > 0 ? bounds : nullptr;
    output.bound_list_count = c.bound_count;
    word = c.no_iterations_word;
    state.no_iterations_word = &word;
    state.criterion = &criterion;
    state.point = &point;
    s->work.bridge.output_holder = &holder;
    s->work.bridge.state = &state;
    s->work.technique = c.technique;
    s->work.parameter_block->objective_value = c.objective;
    s->work.parameter_block->shown_iteration = c.shown_iteration;
  }
};

class ConvergenceStatus : public BridgeHost, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ConvergenceStatus, StatusResultAndText) {
  const StatusCase& c = GetParam();
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, FitLayout{});
    FakeLibrary library;
    // Comes after prepare_fit, so that the set-up cannot overwrite the technique, objective and
    // iteration of the case.
    library.attach(s, c);
    EXPECT_EQ(compose_convergence_status(s->fit_context(), c.run_code), c.result);
    EXPECT_EQ(s->results.convergence_status, c.status);
    EXPECT_EQ(std::string(s->work.text_buffers[kConvergenceText], s->results.convergence_text_length), c.text);
    // The session still points into `library`, which dies with this body, while the clean-up runs
    // later at the end of the step. The checks above are EXPECTs, so a failed one still reaches
    // this reset.
    s->work.bridge = BridgeSession{};
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvergenceStatus, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A text longer than the buffer is cut to its capacity.
TEST_F(BridgeHost, LongTextIsCutToTheBuffer) {
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, FitLayout{});
    s->work.text_capacity = 10;
    FakeLibrary library;
    // Row 10 is NormalEnd, "The optimization ended normally.", whose first 10 characters are "The
    // optimi"; the stored length must shrink to 10 as well, as the string is built from it.
    library.attach(s, kCases[10]);
    compose_convergence_status(s->fit_context(), 0);
    EXPECT_EQ(std::string(s->work.text_buffers[kConvergenceText], s->results.convergence_text_length), "The optimi");
    s->work.bridge = BridgeSession{};
  });
}

}  // namespace
