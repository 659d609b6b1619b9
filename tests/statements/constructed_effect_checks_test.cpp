// The LS-means check of a design's constructed effects over small hand-made designs (one
// effect over the pieces named), quiet and with its message in a stand-in host, and the
// LSMEANS reader dropping every statement when the check refuses the fixed design.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "design/constructed_effect_checks.h"
#include "design/design_description.h"
#include "effect_test_harness.h"
#include "host/module_globals.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"
#include "qor/host/host.h"
#include "state/step_status.h"

namespace {

// Builds small designs by hand, runs check_constructed_effects on them and compares its return
// value and the issued message ids with a table. Each row of kCheckCases becomes a TestDesign, and
// the fixture sets up a new runtime behind the module globals for it, so one row's messages do not
// reach the next. Within a row the order of calls matters, because message_ids reports everything
// issued so far. The last test swaps a refused TestDesign into a step that was already read and
// runs the LSMEANS reader over it again.
struct PieceEntry {
  std::int32_t kind;
  bool noeffect;
};

// A design whose effects are: Intercept, then one effect over `pieces` with `class_count`
// CLASS and `continuous_count` continuous variables.
class TestDesign {
 public:
  // The design holds raw pointers into this object's own vectors. A copy would still point into
  // the original, so use the object in place and keep it alive while get() is in use.
  TestDesign(std::vector<PieceEntry> pieces, std::int32_t class_count, std::int32_t continuous_count) {
    for (const PieceEntry& p : pieces) {
      ConstructedEffect piece{};
      piece.kind = p.kind;
      piece.noeffect = p.noeffect ? 1 : 0;
      pieces_.push_back(piece);
      // The size is taken before the push, so piece k gets index k: two pieces give 0, 1.
      indexes_.push_back(static_cast<std::int32_t>(indexes_.size()));
    }
    // Entry 0 stays zeroed as the Intercept; the effect under test is entry 1.
    effects_.resize(2);
    effects_[1].piece_count = static_cast<std::int32_t>(pieces_.size());
    effects_[1].pieces = indexes_.data();
    effects_[1].class_count = class_count;
    effects_[1].continuous_count = continuous_count;
    design_.piece_count = static_cast<std::int32_t>(pieces_.size());
    // Taken only after the last push_back, since growth may move the storage.
    design_.pieces = pieces_.data();
    design_.effect_count = 2;
    design_.effects = effects_.data();
  }
  const DesignDescription* get() const { return &design_; }

 private:
  std::vector<ConstructedEffect> pieces_;
  std::vector<std::int32_t> indexes_;
  std::vector<ModelEffect> effects_;
  DesignDescription design_{};
};

struct CheckCase {
  const char* name;
  std::vector<PieceEntry> pieces;
  std::int32_t class_count;
  std::int32_t continuous_count;
  int result;
  const char* message;  // catalog/number when not quiet; "" none
};

// Neighbouring rows isolate one input: a noeffect multimember passes alone but is refused once
// class_count is 1, while the same class_count passes without noeffect.
const CheckCase kCheckCases[] = {
    {"no_constructed_effects", {}, 1, 0, 0, ""},
    {"spline_by_polynomial", {{kSpline, false}, {kPolynomial, false}}, 0, 0, 0, ""},
    {"collection_by_spline", {{kCollection, false}, {kSpline, false}}, 0, 0, 1, "839/793"},
    {"multimember_noeffect_alone", {{kMultimember, true}}, 0, 0, 0, ""},
    {"multimember_noeffect_by_class", {{kMultimember, true}}, 1, 0, 1, "839/795"},
    {"multimember_by_class", {{kMultimember, false}}, 1, 0, 0, ""},
    {"lag_alone", {{kLag, false}}, 0, 0, 0, ""},
    {"lag_by_continuous", {{kLag, false}}, 0, 1, 1, "839/794"},
    {"collection_by_class", {{kCollection, false}}, 2, 0, 0, ""},
    {"unknown_kind", {{9, false}}, 0, 0, 1, "174/40"},
};

class ConstructedEffectChecks : public ::testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    HostConfig config;
    config.log = &log_;
    config.out = &out_;
    std::string error;
    rt_ = host_create_runtime(config, &error);
    // Stops here on failure, before the null runtime is used.
    ASSERT_NE(rt_, nullptr) << error;
    install_module_globals(host_interface(rt_), &module_handle_);
  }
  void TearDown() override {
    // The globals are cleared first, so they never refer to a destroyed runtime.
    install_module_globals(nullptr, nullptr);
    host_destroy_runtime(rt_);
  }

  // Ids in issue order, joined by spaces; "" when nothing was issued.
  std::string message_ids() const {
    std::string out;
    for (const IssuedMessage& m : host_issued_messages(rt_)) {
      if (!out.empty()) out += " ";
      out += std::to_string(m.message_set) + "/" + std::to_string(m.number);
    }
    return out;
  }

  std::ostringstream log_, out_;
  int module_handle_ = 0;
  HostRuntime* rt_ = nullptr;
};

TEST_P(ConstructedEffectChecks, FollowTheCombinationRules) {
  const CheckCase& c = GetParam();
  TestDesign design(c.pieces, c.class_count, c.continuous_count);
  EXPECT_EQ(check_constructed_effects(design.get(), 1, 0), c.result);
  EXPECT_EQ(message_ids(), "");
  EXPECT_EQ(check_constructed_effects(design.get(), 0, 1), 0);  // skipped
  EXPECT_EQ(message_ids(), "");
  // The reporting call comes last: its message stays in the list and would fail the empty checks
  // above.
  EXPECT_EQ(check_constructed_effects(design.get(), 0, 0), c.result);
  EXPECT_EQ(message_ids(), c.message);
  EXPECT_EQ(host_missing_text_count(rt_), 0);
}

// GoogleTest needs unique names of letters, digits and underscores, so the table's names must keep
// to that.
INSTANTIATE_TEST_SUITE_P(Cases, ConstructedEffectChecks, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every LSMEANS statement is dropped with 856/787 when the fixed design is refused; the set
// stays, without entries, and LS-means stay asked for.
TEST(LsmeansReader, DropsEveryStatementOverRefusedConstructedEffects) {
  EffectTestStep step;
  ASSERT_EQ(step.read("class a; model y = a; lsmeans a / diff; lsmeans a / cl;"), 0) << step.message_ids();
  ASSERT_EQ(step.state->options.summary->lsmeans_statements, 2);
  TestDesign refused({{kLag, false}}, 1, 0);
  const DesignDescription* read_design = step.state->options.fixed_design;
  step.state->options.fixed_design = refused.get();
  step.messages.clear();
  ReaderRecords records;
  start_reader_records(step.state->options, records);
  StepStatus status{0};
  ASSERT_EQ(step.call_until_end([&] {
    parse_lsmeans_statements(step.state->options, records, status, step.context.first_statement);
  }), 0);
  // `refused` is destroyed before `step`, so the step gets its own design back first.
  step.state->options.fixed_design = read_design;
  EXPECT_EQ(step.message_ids(), "856/787 856/787");
  EXPECT_EQ(step.state->options.summary->lsmeans_statements, 0);
  ASSERT_NE(step.state->options.lsmeans, nullptr);
  EXPECT_EQ(step.state->options.lsmeans->effect_total, 0);
  EXPECT_EQ(step.state->options.lsmeans->any_diff, 0);
  EXPECT_EQ(step.state->options.print_options->lsmeans, 1);
}

}  // namespace
