// Effect-level labels on a two-variable design: A numeric (levels 1, 2), B character with
// formatted values X, YY and raw values x, yy; effects Intercept and A*B with the observed
// combinations (1, x), (1, yy), (2, yy). Expected texts are worked by hand.
#include <cstring>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "output/effect_labels.h"
#include "report_fixture.h"

namespace report_test {
namespace {

struct LabelDesign {
  VariableDescriptor a{}, b{};
  std::string a_texts[2] = {"1       ", "2       "};
  std::string b_texts[2] = {"X       ", "YY      "};
  char* a_levels[2] = {a_texts[0].data(), a_texts[1].data()};
  char* b_levels[2] = {b_texts[0].data(), b_texts[1].data()};
  LevelRawValue a_raw[2] = {{1.0, nullptr, 0}, {2.0, nullptr, 0}};
  LevelRawValue b_raw[2] = {{0, "x", 1}, {0, "yy", 2}};
  ClassVariable classes[2]{};
  std::int32_t ab_classes[2] = {0, 1};
  std::int32_t ab_combinations[6] = {0, 0, 0, 1, 1, 1};
  char intercept_name[10] = "Intercept";
  char ab_name[4] = "A*B";
  ModelEffect effects[2]{};
  DesignDescription design{};
  std::int32_t widths[4][2]{};
  double raw[2]{};
  char values[2 * 8 + 1]{};

  LabelDesign() {
    std::memcpy(a.name, "A", 1);
    a.name_length = 1;
    a.type = kVariableNumeric;
    std::memcpy(b.name, "B", 1);
    b.name_length = 1;
    b.type = kVariableCharacter;
    classes[0] = ClassVariable{};
    classes[0].descriptor = &a;
    classes[0].level_count = 2;
    classes[0].level_texts = a_levels;
    classes[0].raw_values = a_raw;
    classes[0].display_width = 8;
    classes[1] = classes[0];
    classes[1].descriptor = &b;
    classes[1].level_texts = b_levels;
    classes[1].raw_values = b_raw;
    effects[0].name = intercept_name;
    effects[0].column_count = 1;
    effects[1].name = ab_name;
    effects[1].first_column = 1;
    effects[1].column_count = 3;
    effects[1].class_count = 2;
    effects[1].classes = ab_classes;
    effects[1].combination_count = 3;
    effects[1].combination_table = ab_combinations;
    design.class_count = 2;
    design.classes = classes;
    design.effect_count = 2;
    design.effects = effects;
    design.widest_width = 8;
    design.total_width = 16;
  }
  void attach(ProcState& s) {
    s.work.levelization.design = &design;
    s.work.fixed_columns = 4;
    for (int i = 0; i < 4; ++i) s.work.class_arrays[i] = widths[i];
    s.work.class_raw_values = raw;
    s.work.text_buffers[1] = values;
    s.work.value_buffer_length = 2 * 8 + 1;
    s.work.label_widths[0] = 8;
  }
};

TEST(EffectLabels, OneTextLabels) {
  struct Case {
    const char* name;
    int effect, level;
    std::int32_t total_width;  // the label limit is this + 300
    std::string text;
  };
  const Case cases[] = {
      {"CLASS values use their formatted texts", 1, 2, 16, "A*B 2 YY"},
      {"first combination", 1, 0, 16, "A*B 1 X"},
      {"effect without CLASS variables", 0, 0, 16, "Intercept"},
      {"a value that does not fit ends the label", 1, 2, -292, "A*B 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LabelDesign d;
    d.design.total_width = c.total_width;
    std::string buffer(400, '#');
    const std::int32_t length = format_effect_level_label(buffer.data(), &d.design, &d.effects[c.effect], c.level);
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(length)), c.text);
    EXPECT_EQ(length, static_cast<std::int32_t>(c.text.size()));
  }
}

TEST(EffectLabels, SlottedLabelsShowRawCharacterValues) {
  ReportHarness h;
  LabelDesign d;
  d.attach(h.state_);
  std::string label(400, '#');
  const std::int32_t name = format_random_level_label(h.state_.work, label.data(), d.values, d.widths[0], d.raw, &d.design,
                                                      &d.effects[1], 2, 8);
  EXPECT_EQ(name, 3);
  EXPECT_EQ(label.substr(0, 4), "A*B ");
  EXPECT_EQ(std::string(d.values, 16), "2       yy      ");
  EXPECT_EQ(d.widths[0][0], 1);
  EXPECT_EQ(d.widths[0][1], 2);
  EXPECT_EQ(d.raw[0], 2.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(d.raw[1]), kUnderscoreBits);

  // Intercept contains neither variable: blank slots, width 0, raw ._.
  format_random_level_label(h.state_.work, label.data(), d.values, d.widths[0], d.raw, &d.design, &d.effects[0], 0, 8);
  EXPECT_EQ(std::string(d.values, 16), std::string(16, ' '));
  EXPECT_EQ(d.widths[0][0], 0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(d.raw[0]), kUnderscoreBits);
}

// A character text longer than its variable's display width (TRUNCATE=) shows as far as the
// levels compare it, and never past its slot: the recorded width is what the slot holds, since
// the tables read that many characters from the slot.
TEST(EffectLabels, LongCharacterTextsStayInTheirSlot) {
  struct Case {
    const char* name;
    const char* head;   // the first characters of B's 180-character text of level yy
    std::int32_t display_width;
    const char* slots;  // both slots after formatting A*B at (2, yy...)
    std::int32_t width;
  };
  const Case cases[] = {
      {"cut at the display width", "yyzz", 3, "2       yyz     ", 3},
      {"cut at the slot", "yyzz", 8, "2       yyzzzzzz", 8},
      {"trailing blanks of the cut text dropped", "yyz ", 4, "2       yyz     ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    LabelDesign d;
    d.attach(h.state_);
    const std::string long_text = std::string(c.head) + std::string(176, 'z');
    d.b_raw[1] = {0, long_text.c_str(), static_cast<std::int32_t>(long_text.size())};
    d.classes[1].display_width = c.display_width;
    std::string label(400, '#');
    std::vector<char> values(2 * 8 + 16, '#');
    format_random_level_label(h.state_.work, label.data(), values.data(), d.widths[0], d.raw, &d.design, &d.effects[1], 2, 8);
    EXPECT_EQ(std::string(values.data(), 16), c.slots);
    EXPECT_EQ(std::string(values.data() + 16, 16), std::string(16, '#'));  // nothing written past the slots
    EXPECT_EQ(d.widths[0][1], c.width);
  }
}

// A character level is its text without leading blanks (ClassLevels shows "  Q" as Q), cut
// first to the display width as the levels are (TRUNCATE=2 makes " R" the level R and "  Q" a
// blank one): the effect tables label it the same.
TEST(EffectLabels, CharacterValuesShowWithoutLeadingBlanks) {
  struct Case {
    const char* name;
    const char* raw;
    std::int32_t display_width;
    const char* slots;  // both slots after formatting A*B at (2, raw)
    std::int32_t width;
  };
  const Case cases[] = {
      {"two leading blanks", "  Q", 8, "2       Q       ", 1},
      {"one leading blank", " R", 8, "2       R       ", 1},
      {"no leading blank", "S", 8, "2       S       ", 1},
      {"justified, then cut to two", " R", 2, "2       R       ", 1},
      {"justified, then cut to two: the blanks do not fill the width", "  Q", 2, "2       Q       ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    LabelDesign d;
    d.attach(h.state_);
    d.b_raw[1] = {0, c.raw, static_cast<std::int32_t>(std::strlen(c.raw))};
    d.classes[1].display_width = c.display_width;
    std::string label(400, '#');
    format_random_level_label(h.state_.work, label.data(), d.values, d.widths[0], d.raw, &d.design, &d.effects[1], 2, 8);
    EXPECT_EQ(std::string(d.values, 16), c.slots);
    EXPECT_EQ(d.widths[0][1], c.width);
  }
}

TEST(EffectLabels, WidthsOfABYGroup) {
  ReportHarness h;
  LabelDesign d;
  d.attach(h.state_);
  // SUBJECT= with a continuous variable; GROUP= the A*B effect itself.
  ModelEffect continuous_subject{};
  char subject_name[] = "t";
  continuous_subject.name = subject_name;
  continuous_subject.continuous_count = 1;
  DesignDescription subject_design{};
  subject_design.effect_count = 1;
  subject_design.effects = &continuous_subject;
  h.state_.work.designs.subject = &subject_design;
  h.state_.work.designs.group = &d.design;
  compute_label_widths(h.state_.options, h.state_.work);
  const std::int32_t* w = h.state_.work.label_widths;
  EXPECT_EQ(w[3], 9);  // "Intercept"
  EXPECT_EQ(w[4], 9);
  EXPECT_EQ(w[2], 9);
  EXPECT_EQ(w[6], 7);  // continuous SUBJECT= effect
  EXPECT_EQ(w[7], 8);  // "A*B 2 YY"
  EXPECT_EQ(d.widths[2][0], 1);
  EXPECT_EQ(d.widths[2][1], 2);  // raw "yy"
  EXPECT_EQ(d.widths[1][1], 2);

  // A later BY group with a narrower GROUP= design keeps the wider label width.
  d.b_texts[1] = "Y       ";
  compute_label_widths(h.state_.options, h.state_.work);
  EXPECT_EQ(h.state_.work.label_widths[7], 8);
}

TEST(EffectLabels, ClassValueColumnsOnlyForShownVariables) {
  ReportHarness h;
  LabelDesign d;
  d.attach(h.state_);
  std::int32_t widths[2] = {1, 0};
  std::int8_t print[2] = {1, 1};
  char characters[16];
  double numbers[2] = {2.0, 0};
  begin_table(&h.session_, "Solution", nullptr, 234, 0);
  define_class_value_columns(&h.session_, h.state_.work, widths, print, characters, numbers);
  send_table_operation(h.session_.table, kTableOpEndColumns, 0, nullptr);
  bind_table_template(&h.session_, "Stat.Tovarin.ParameterEstimates");
  send_table_operation(h.session_.table, kTableOpAddRow, 0, nullptr);
  end_table(&h.session_);
  const auto& t = h.table();
  ASSERT_EQ(t.columns.size(), 1u);
  EXPECT_TRUE(t.columns[0].class_values);
  EXPECT_EQ(t.columns[0].template_column, "NumVar");
  EXPECT_EQ(number_of(t.rows[0][0]), 2.0);
}

}  // namespace
}  // namespace report_test
