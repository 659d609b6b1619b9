// ModelInfo, NObs, Dimensions, SimpleStatistics and ClassLevels on small filled states:
// rows, labels, widths, the NOCLPRINT and MAXCLPRINT cuts, and the statistics that are
// missing for one observation or a zero mean. Numbers come from base R or by hand.
#include <cmath>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "levelize/levelization.h"
#include "qor/host/dataset_service.h"
#include "report_fixture.h"

namespace report_test {
namespace {

// The name field has a fixed width without terminator: it is filled with blanks first, then the
// name is copied over the front and its real length kept in name_length. The name must therefore
// fit in the field, because memcpy does not check it. The type is numeric unless the caller says
// otherwise.
VariableDescriptor variable_named(const std::string& name, int type = kVariableNumeric) {
  VariableDescriptor v{};
  std::memset(v.name, ' ', sizeof v.name);
  std::memcpy(v.name, name.data(), name.size());
  v.name_length = static_cast<std::int32_t>(name.size());
  v.type = type;
  return v;
}

// The response (and optionally a weight) as the levelization context holds them.
struct Variables {
  VariableDescriptor response = variable_named("Reaction");
  VariableDescriptor weight = variable_named("w");
  VariableDescriptor days = variable_named("Days");
  // The records point at the descriptors of this same object, so a copied or moved Variables would
  // still refer to the first one. Build it in place and leave it there.
  VariableRecord response_record{&response, 0};
  VariableRecord weight_record{&weight, 0};
  ContinuousVariable continuous{&days, 2, 0, 0};
  DesignDescription design{};
  // The state receives addresses, not copies, so this object has to outlive each run of a writer
  // on that state. The response and the one continuous variable are set in every case; the weight
  // needs both its record and the weight_given option.
  void attach(ProcState& s, bool with_weight) {
    s.work.levelization.response_count = 1;
    s.work.levelization.responses = &response_record;
    if (with_weight) {
      s.work.levelization.weights = &weight_record;
      s.options.weight_given = 1;
    }
    design.continuous_count = 1;
    design.continuous = &continuous;
    s.work.levelization.design = &design;
  }
};

// Returns column c from top to bottom with padding trimmed, so one comparison checks the texts,
// the number of rows and their order.
std::vector<std::string> column(const qt::DocTable& t, std::size_t c) {
  std::vector<std::string> texts;
  for (const auto& row : t.rows) texts.push_back(trimmed(text_of(row[c])));
  return texts;
}

TEST(ModelInfoTable, RowsFollowTheModel) {
  struct Case {
    const char* name;
    bool weight;
    // The option's number, cast to Ddfm below: in these cases 2 is printed as Residual and 3 as
    // None.
    int ddfm;
    int label_capacity;  // shorter than both columns: the writer uses its own buffers
    std::vector<std::string> descr, value;
  };
  const Case cases[] = {
      {"no weight, residual df", false, 2, 320,
       {"Data Set", "Dependent Variable", "Estimation Technique", "Degrees of Freedom Method"},
       {"", "Reaction", "REML", "Residual"}},
      {"weight and DDFM=NONE", true, 3, 320,
       {"Data Set", "Dependent Variable", "Weight Variable", "Estimation Technique", "Degrees of Freedom Method"},
       {"", "Reaction", "w", "REML", "None"}},
      {"columns wider than the label buffer", true, 2, 12,
       {"Data Set", "Dependent Variable", "Weight Variable", "Estimation Technique", "Degrees of Freedom Method"},
       {"", "Reaction", "w", "REML", "Residual"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the tables and settings of one case out of the next.
    ReportHarness h;
    Variables v;
    v.attach(h.state_, c.weight);
    h.state_.options.ddfm = static_cast<Ddfm>(c.ddfm);
    // With capacity 12 even "Dependent Variable", 18 characters, does not fit the label buffer.
    // The same full texts and widths are expected as with 320, so a writer that cut its text to
    // the buffer would fail here.
    h.state_.work.text_capacity = c.label_capacity;
    ASSERT_EQ(h.run(write_model_info_table), 0);
    const auto& t = h.table();
    EXPECT_EQ(t.template_name, "Stat.Tovarin.ModelInfo");
    EXPECT_EQ(column(t, 0), c.descr);
    EXPECT_EQ(column(t, 1), c.value);
    // "Degrees of Freedom Method" is 25 characters, "Estimation Technique" the longest value is 8.
    ASSERT_EQ(t.dynamics.size(), 2u);
    EXPECT_EQ(t.dynamics[0].name, "leftwidth");
    EXPECT_EQ(std::get<std::int64_t>(t.dynamics[0].value), 25);
    EXPECT_EQ(t.dynamics[1].name, "rightwidth");
    // "Reaction" has 8 characters and is present in each case, so the width stays 8 when the
    // method is printed as "None" and "Residual" is not there.
    EXPECT_EQ(std::get<std::int64_t>(t.dynamics[1].value), 8);
  }
}

TEST(ModelInfoTable, DataSetRowNamesLibraryAndMember) {
  // The second argument gives the harness the example data directory, where the member growth is
  // looked up.
  ReportHarness h({}, std::string(QOR_SOURCE_DIR) + "/examples/data");
  Variables v;
  v.attach(h.state_, false);
  h.state_.options.input_data_set = host_open_input_data_set("growth");
  // Stop here if the data set cannot be opened; otherwise the comparison of the name below would
  // fail for a reason that has nothing to do with the writer.
  ASSERT_NE(h.state_.options.input_data_set, nullptr);
  ASSERT_EQ(h.run(write_model_info_table), 0);
  EXPECT_EQ(column(h.table(), 1)[0], "WORK.growth");
}

TEST(ModelInfoTable, NoinfoWritesNothing) {
  ReportHarness h;
  Variables v;
  v.attach(h.state_, false);
  h.state_.options.noinfo = 1;
  // on_state gives writers a common type, which the braced list needs for its element type to be
  // deduced.
  for (const auto& writer : {ReportHarness::on_state(write_model_info_table), ReportHarness::on_state(write_nobs_table),
                             ReportHarness::on_state(write_dimensions_table)}) {
    // Suppressed output is not an error: the writer still returns 0 and simply sends no item.
    ASSERT_EQ(h.run(writer), 0);
  }
  EXPECT_TRUE(h.items().empty());
}

TEST(ModelInfoTable, TablesWithoutTheBYGroupWorkspace) {
  // Before the BY-group set-up provides them there is no label buffer and no pool.
  ReportHarness h;
  Variables v;
  v.attach(h.state_, false);
  h.state_.work.text_buffers[0] = nullptr;
  h.state_.work.text_capacity = 0;
  // The pool is destroyed while its pointer is still at hand, and the pointer is cleared
  // afterwards, so that the writers see a null pool and not one that has been freed.
  host_destroy_pool(h.state_.work.group_pool);
  h.state_.work.group_pool = nullptr;
  for (const auto& writer :
       {ReportHarness::on_state(write_model_info_table), ReportHarness::on_state(write_nobs_table),
        ReportHarness::on_state(write_dimensions_table), ReportHarness::on_state(write_simple_statistics_table)}) {
    ASSERT_EQ(h.run(writer), 0);
  }
  // The names come in the order in which the writers ran, which also shows that none of the four
  // tables was skipped.
  EXPECT_EQ(h.table_names(), (std::vector<std::string>{"ModelInfo", "NObs", "Dimensions", "SimpleStatistics"}));
  EXPECT_EQ(column(h.table(0), 1)[1], "Reaction");
}

TEST(NObsTable, ShowsReadAndUsedOnBothRows) {
  ReportHarness h;
  // Five billion is above 4,294,967,295, so a count that passed through a 32-bit integer on its
  // way to the table would come out wrong. A double holds the number exactly, which allows the
  // exact comparisons below.
  h.state_.results.obs_read = 5000000000LL;
  h.state_.results.obs_used = 18;
  ASSERT_EQ(h.run(write_nobs_table), 0);
  const auto& t = h.table();
  EXPECT_EQ(column(t, 0), (std::vector<std::string>{"Number of Observations Read", "Number of Observations Used"}));
  EXPECT_EQ(number_of(t.rows[0][1]), 5e9);
  EXPECT_EQ(number_of(t.rows[1][1]), 18);
  // Column 1 holds the count of its own row, while columns 2 and 3 carry the read and the used
  // count on both rows.
  for (const auto& row : t.rows) {
    EXPECT_EQ(number_of(row[2]), 5e9);
    EXPECT_EQ(number_of(row[3]), 18);
  }
}

TEST(DimensionsTable, ColumnsOfZPerSubject) {
  struct Case {
    const char* name;
    int subjects, q;
    const char* z_label;
    double z_value;
  };
  // The value is q divided by the subjects in whole numbers: 10 / 1 = 10 and 10 / 3 = 3, with the
  // remainder dropped. The label gains "per Subject" when there is more than one.
  const Case cases[] = {
      {"one subject", 1, 10, "Columns in Z", 10},
      {"three subjects, truncated", 3, 10, "Columns in Z per Subject", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    h.state_.work.subjects = c.subjects;
    h.state_.work.q = c.q;
    h.state_.work.p = 2;
    h.state_.work.random_param_count = 3;
    h.state_.work.repeated_param_count = 1;
    ASSERT_EQ(h.run(write_dimensions_table), 0);
    const auto& t = h.table();
    EXPECT_EQ(column(t, 0), (std::vector<std::string>{"G-side Cov. Parameters", "R-side Cov. Parameters", "Columns in X",
                                                      c.z_label, "Subjects"}));
    // In the order of the labels above: random parameters, repeated parameters, p, the Z columns
    // and the subjects. The first three differ from one another, so exchanged rows are noticed.
    const double values[] = {3, 1, 2, c.z_value, static_cast<double>(c.subjects)};
    for (std::size_t r = 0; r < 5; ++r) {
      EXPECT_EQ(number_of(t.rows[r][1]), values[r]);
    }
  }
}

TEST(SimpleStatisticsTable, ResponseContinuousAndWeightRows) {
  ReportHarness h;
  Variables v;
  v.attach(h.state_, true);
  const double n = reference("oneway_n");
  h.state_.results.obs_used = static_cast<std::int64_t>(n);
  // The response takes its statistics from response_sums, whereas Days and the weight take theirs
  // from the simple_sums array below.
  ResponseSums& y = h.state_.results.response_sums;
  y.mean = reference("oneway_mean");
  y.corrected_ss = reference("oneway_sst");
  y.minimum = reference("oneway_min");
  y.maximum = reference("oneway_max");
  // Five numbers for each variable, Days first and then the weight. The first is the mean and the
  // second acts as the standard deviation: the Days row is expected to show a CV of 100 * 2.0 /
  // 4.5, about 44.4.
  double records[] = {4.5, 2.0, 0, 9, 0, /* weight */ 0.0, 1.0, 0.5, 2.5, 0};
  h.state_.work.simple_sums = records;
  ASSERT_EQ(h.run(write_simple_statistics_table), 0);
  const auto& t = h.table();
  EXPECT_EQ(column(t, 0), (std::vector<std::string>{"Reaction", "Days", "w"}));
  const auto& response = t.rows[0];
  // The standard deviation is not stored but derived from the corrected sum of squares and the
  // number of observations, hence a tolerance here and exact comparison for the minimum and
  // maximum, which are passed through.
  EXPECT_NEAR(number_of(response[2]), reference("oneway_sd"), 1e-12);
  EXPECT_NEAR(number_of(response[3]), 100 * reference("oneway_sd") / reference("oneway_mean"), 1e-10);
  EXPECT_EQ(number_of(response[4]), reference("oneway_min"));
  EXPECT_EQ(number_of(response[5]), reference("oneway_max"));
  EXPECT_NEAR(number_of(t.rows[1][3]), 100 * 2.0 / 4.5, 1e-12);
  EXPECT_EQ(bits_of(t.rows[2][3]), kDotBits);  // a weight mean of 0 has no CV
}

TEST(SimpleStatisticsTable, DegenerateResponses) {
  struct Case {
    const char* name;
    std::int64_t n;
    double mean, corrected_ss;
    bool sd_missing;
    double sd;
    bool cv_missing;
  };
  // The standard deviation is sqrt(corrected_ss / (n - 1)) and the CV is 100 * sd / mean. One
  // observation leaves a divisor of 0, so both are missing. Four equal values give 0 for both,
  // which is a result and not a missing value. With 12.0 and n = 4 the deviation is sqrt(12 / 3) =
  // 2, but the zero mean leaves no CV.
  const Case cases[] = {
      {"one observation", 1, 3.0, 0.0, true, 0, true},
      {"constant response", 4, 3.0, 0.0, false, 0.0, false},
      {"zero mean", 4, 0.0, 12.0, false, 2.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    Variables v;
    v.attach(h.state_, false);
    // This has to follow attach, which sets the count to 1. No simple_sums are filled in this
    // test, so the table is reduced to the response row. The state points at this design, so the
    // change reaches the writer.
    v.design.continuous_count = 0;
    h.state_.results.obs_used = c.n;
    h.state_.results.response_sums.mean = c.mean;
    h.state_.results.response_sums.corrected_ss = c.corrected_ss;
    ASSERT_EQ(h.run(write_simple_statistics_table), 0);
    const auto& row = h.table().rows.at(0);
    // Both sides are booleans, so the check works in both directions: a missing value where a
    // number is due fails as well. Bits are compared so that the result does not depend on how a
    // missing value behaves under ==.
    EXPECT_EQ(bits_of(row[2]) == kDotBits, c.sd_missing);
    if (!c.sd_missing) {
      EXPECT_EQ(number_of(row[2]), c.sd);
    }
    EXPECT_EQ(bits_of(row[3]) == kDotBits, c.cv_missing);
  }
}

// A CLASS variable with `levels` formatted values "L1", "L2", ... of display width `width`.
struct ClassFixture {
  // These vectors own everything the state points to. Call add for each variable first and attach
  // once at the end: a later add could move the elements and leave the stored pointers dangling.
  std::vector<VariableDescriptor> descriptors;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<char*>> pointers;
  std::vector<ClassVariable> classes;
  DesignDescription design{};
  void add(const std::string& name, const std::vector<std::string>& values, int width) {
    descriptors.push_back(variable_named(name, kVariableCharacter));
    std::vector<std::string> padded;
    // Values are padded with blanks to the full width. The width must not be smaller than a value,
    // since the unsigned difference would wrap to a huge count.
    for (const auto& value : values) padded.push_back(value + std::string(width - value.size(), ' '));
    texts.push_back(padded);
  }
  void attach(ProcState& s) {
    pointers.resize(texts.size());
    classes.resize(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The pointers go straight into the padded strings, so texts must not change from here on.
      for (auto& text : texts[i]) pointers[i].push_back(text.data());
      classes[i] = ClassVariable{};
      classes[i].descriptor = &descriptors[i];
      classes[i].level_count = static_cast<std::int32_t>(texts[i].size());
      classes[i].level_texts = pointers[i].data();
      // All values of a variable were padded to the same length, so the first one gives the
      // display width; a variable without levels gets 0.
      classes[i].display_width = static_cast<std::int32_t>(texts[i].empty() ? 0 : texts[i][0].size());
    }
    design.class_count = static_cast<std::int32_t>(classes.size());
    design.classes = classes.data();
    s.work.levelization.design = &design;
  }
};

// Values count from 1, so numbered("s", 3) gives s1, s2, s3.
std::vector<std::string> numbered(const char* prefix, int count) {
  std::vector<std::string> values;
  for (int i = 1; i <= count; ++i) values.push_back(prefix + std::to_string(i));
  return values;
}

TEST(ClassLevelsTable, PrintLimits) {
  struct Case {
    const char* name;
    int noclprint, maxclprint;
    std::vector<std::string> values;  // expected Values cells: trt (5 levels), then day (2)
    std::vector<int> not_printed;     // messages 174 expected for these rows
  };
  // NOCLPRINT hides a variable whose level count reaches the limit: at 5, trt with 5 levels is
  // hidden and day with 2 is not; at 2 both are. MAXCLPRINT=3 keeps three of trt's five values and
  // adds the ellipsis, while day stays whole because 2 is within the limit.
  const Case cases[] = {
      {"defaults", 2147483647, 20, {"a b c d e", "d1 d2"}, {}},
      {"MAXCLPRINT=3 cuts with an ellipsis", 2147483647, 3, {"a b c ...", "d1 d2"}, {}},
      {"MAXCLPRINT=0 prints every level", 2147483647, 0, {"a b c d e", "d1 d2"}, {}},
      {"NOCLPRINT=5 hides five levels", 5, 20, {"not printed", "d1 d2"}, {0}},
      {"NOCLPRINT=2 hides both", 2, 20, {"not printed", "not printed"}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    ClassFixture f;
    // The widths 4 and 3 are larger than the values, yet the expected cells have single blanks
    // between them: the padding must not reach the table.
    f.add("trt", {"a", "b", "c", "d", "e"}, 4);
    f.add("day", {"d1", "d2"}, 3);
    f.attach(h.state_);
    h.state_.options.noclprint = c.noclprint;
    h.state_.options.maxclprint = c.maxclprint;
    ASSERT_EQ(h.run(write_class_levels_table), 0);
    const auto& t = h.table();
    EXPECT_EQ(column(t, 0), (std::vector<std::string>{"trt", "day"}));
    // The level count stays 5 even where the values are cut or hidden.
    EXPECT_EQ(number_of(t.rows[0][1]), 5);
    EXPECT_EQ(column(t, 2), c.values);
    int notes = 0;
    // Counts the notes by message set and number; one is expected for each hidden variable and
    // none where values are merely cut.
    for (const auto& m : h.messages()) notes += m.message_set == 856 && m.number == 174 ? 1 : 0;
    EXPECT_EQ(notes, static_cast<int>(c.not_printed.size()));
    if (!c.not_printed.empty()) {
      EXPECT_NE(h.log().find("trt are not printed"), std::string::npos);
    }
  }
}

TEST(ClassLevelsTable, ValuesTextBeyondTheLimitIsNotPrinted) {
  ReportHarness h;
  ClassFixture f;
  f.add("id", numbered("subject-", 3000), 16);  // about 39,000 characters
  f.attach(h.state_);
  // With 0 there is no cut by number of levels, so it is the length of the text that decides. The
  // outcome is the same cell text and the same note as under NOCLPRINT.
  h.state_.options.maxclprint = 0;
  ASSERT_EQ(h.run(write_class_levels_table), 0);
  EXPECT_EQ(column(h.table(), 2), std::vector<std::string>{"not printed"});
  EXPECT_TRUE(h.issued(856, 174));
}

TEST(ClassLevelsTable, SuppressedWithoutClassVariablesOrByNoclprint) {
  // Two separate reasons for no table: NOCLPRINT=0 although trt has two levels, and a limit that
  // is out of reach but no CLASS variable at all.
  for (int noclprint : {0, 2147483647}) {
    ReportHarness h;
    ClassFixture f;
    if (noclprint == 0) f.add("trt", {"a", "b"}, 2);
    f.attach(h.state_);
    h.state_.options.noclprint = noclprint;
    ASSERT_EQ(h.run(write_class_levels_table), 0);
    EXPECT_TRUE(h.items().empty());
  }
}

TEST(ClassLevelsTable, WidthVariableIsCapped) {
  ReportHarness h;
  ClassFixture f;
  f.add("id", numbered("s", 30), 4);
  f.attach(h.state_);
  ASSERT_EQ(h.run(write_class_levels_table), 0);
  const auto& t = h.table();
  ASSERT_EQ(t.dynamics.size(), 1u);
  EXPECT_EQ(t.dynamics[0].name, "wdth");
  // Uncapped, the cell would need 74 characters: 18 for s1 to s9, 33 for s10 to s20, 19 blanks
  // between them and 4 for the blank and the ellipsis. The width variable stops at 45, while the
  // cell text itself is not shortened.
  EXPECT_EQ(std::get<std::int64_t>(t.dynamics[0].value), 45);
  // 20 values of the default MAXCLPRINT: s1 .. s20 and the ellipsis.
  EXPECT_EQ(column(t, 2)[0].substr(column(t, 2)[0].size() - 7), "s20 ...");
}

}  // namespace
}  // namespace report_test
