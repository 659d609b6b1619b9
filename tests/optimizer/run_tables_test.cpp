// The library's own tables, written through a table manager of the host's table system as the
// module hands it over under NLPRINT: for every technique on the bounded quadratic (minimiser
// (1, 0) with x1 held on its lower bound, gradient there (0, 8.5), minimum 8) the history
// follows the module's iteration reports and the end tables show the known solution. A table
// operation that fails stops the library's tables with one warning and leaves the run as it is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "bridge_harness.h"
#include "qor/host/tables/table_host.h"

namespace {

namespace qt = qor::tables;

using namespace statement_names::nloptions;  // the NLOPTIONS slots and bits

// A host table system with one step and a manager created the way the module creates it.
struct TableHost {
  qt::TableSystem system;
  OutputSession session{};
  void* manager = nullptr;

  explicit TableHost(qt::TableSystemOptions options = {}) : system(std::move(options)) {
    system.begin_step("TOVARIN");
    system.begin_by_group(std::nullopt);
    EXPECT_GE(system.open_session(&session, 0), 0);
    TableAttribute cells[3] = {};
    cells[0].id = kTableAttrNamespace;
    cells[0].kind = kTableValueText;
    cells[0].text = "ktv";
    cells[0].text_length = 3;
    cells[1].id = kTableAttrClassName;
    cells[1].kind = kTableValueText;
    cells[1].text = "manager";
    cells[1].text_length = 7;
    cells[2].id = kTableAttrReturnedObject;
    cells[2].kind = kTableValueObject;
    auto* root = static_cast<TableObjectHeader*>(session.root);
    TableHandlerEntry* entry = root->table_class->buckets[kTableOpCreateObject & root->table_class->bucket_mask];
    while (entry != nullptr && entry->operation != kTableOpCreateObject) entry = entry->next;
    EXPECT_NE(entry, nullptr);
    EXPECT_GE(entry->handler->routine(session.root, entry->data, 0, 3, cells), 0);
    manager = table_cell_pointer(cells[2]);
  }

  // Hands the manager to the library the way the module's bridge set-up does.
  void attach(ModuleSide& m) {
    BridgeOutput& out = m.output();
    out.table_manager = manager;
    std::memcpy(out.product_name, "Stat", 4);
    out.product_name_length = 4;
    std::memcpy(out.procedure_name, "Tovarin", 7);
    out.procedure_name_length = 7;
  }

  std::vector<const qt::DocTable*> tables() {
    system.end_step(0);
    std::vector<const qt::DocTable*> out;
    for (const auto& item : system.document().steps.at(0).groups.at(0).items)
      if (const auto* table = std::get_if<qt::DocTable>(&item.content)) out.push_back(table);
    return out;
  }
};

const qt::DocTable* find(const std::vector<const qt::DocTable*>& tables, const std::string& name) {
  for (const qt::DocTable* t : tables)
    if (t->name == name) return t;
  return nullptr;
}

double number(const qt::TableCell& cell) {
  if (const auto* d = std::get_if<double>(&cell)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*i);
  ADD_FAILURE() << "not a number";
  return 0;
}

TEST(LibraryTables, EveryTechniqueShowsItsHistoryAndTheKnownSolution) {
  const struct {
    const char* name;
    int technique;
  } cases[] = {{"QUANEW", kTechniqueQuasiNewton}, {"NEWRAP", kTechniqueNewtonRaphson},
               {"NRRIDG", kTechniqueNewtonRidge},  {"TRUREG", kTechniqueTrustRegion},
               {"DBLDOG", kTechniqueDoubleDogleg}, {"CONGRA", kTechniqueConjugateGradient},
               {"NMSIMP", kTechniqueNelderMead}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool simplex = c.technique == kTechniqueNelderMead;
    TableHost host;
    ModuleSide m(bounded_quadratic(), simplex ? Installed::ObjectiveOnly : Installed::WithHessian);
    host.attach(m);
    ASSERT_EQ(m.apply_options(NloptionsNode().bit(kBitPall)), 0);
    ASSERT_EQ(m.set_technique(c.technique), 0);
    ASSERT_EQ(m.run(), 0);
    const auto tables = host.tables();
    std::vector<std::string> names;
    for (const qt::DocTable* t : tables) names.push_back(t->name);
    ASSERT_EQ(names, (std::vector<std::string>{"OptStart", "OptIterHistory", "OptResults", "OptConvergence", "OptEnd"}));
    for (const qt::DocTable* t : tables) {
      EXPECT_EQ(t->template_name, "Stat.Tovarin." + t->name);
      EXPECT_FALSE(t->incomplete);
    }

    // The start: the module's starting point inside its bounds.
    const qt::DocTable& start = *find(tables, "OptStart");
    ASSERT_EQ(start.rows.size(), 2U);
    EXPECT_EQ(number(start.rows[0][1]), -3);
    EXPECT_EQ(number(start.rows[1][1]), 4);
    EXPECT_EQ(number(start.rows[1][3]), 0);
    EXPECT_EQ(number(start.rows[1][4]), 5);

    // One history row per iteration report, with the same iterate and objective.
    const qt::DocTable& history = *find(tables, "OptIterHistory");
    ASSERT_EQ(history.columns.size(), 8U);
    EXPECT_EQ(history.columns[6].name, "Parm1");
    EXPECT_TRUE(std::string(history.title).find(c.name) != std::string::npos) << history.title;
    ASSERT_EQ(history.rows.size(), m.reports.size());
    for (std::size_t i = 0; i < m.reports.size(); ++i) {
      const auto& row = history.rows[i];
      EXPECT_EQ(number(row[0]), m.reports[i].iteration);
      EXPECT_EQ(number(row[3]), m.reports[i].objective);
      EXPECT_EQ(number(row[6]), m.reports[i].x[0]);
      EXPECT_EQ(number(row[7]), m.reports[i].x[1]);
      if (i > 0) {
        EXPECT_GE(number(row[1]), number(history.rows[i - 1][1]));
      }
    }
    // At the solution x1 is held on its lower bound by a gradient of 8.5.
    if (!simplex) {
      EXPECT_EQ(number(history.rows.back()[2]), 1);
    }

    const qt::DocTable& results = *find(tables, "OptResults");
    ASSERT_EQ(results.rows.size(), 8U);
    EXPECT_EQ(number(results.rows[0][1]), m.reports.back().iteration);
    EXPECT_EQ(number(results.rows[1][1]), static_cast<double>(m.calls.size()));
    // The simplex stops by the spread of its values, nearer than 1e-2 (as for every technique's
    // convergence test of this library).
    const double tolerance = simplex ? 1e-2 : 1e-4;
    EXPECT_NEAR(number(results.rows[6][1]), 8.0, tolerance * tolerance);
    if (!simplex) {
      EXPECT_EQ(number(results.rows[5][1]), 1);
    }

    const qt::DocTable& status = *find(tables, "OptConvergence");
    ASSERT_EQ(status.rows.size(), 1U);
    EXPECT_EQ(number(status.rows[0][0]), 0);
    EXPECT_NE(std::get<std::string>(status.rows[0][1]).find("convergence criterion satisfied"), std::string::npos);

    const qt::DocTable& end = *find(tables, "OptEnd");
    ASSERT_EQ(end.rows.size(), 2U);
    EXPECT_EQ(number(end.rows[0][1]), m.free_values[0]);
    EXPECT_EQ(number(end.rows[1][1]), m.free_values[1]);
    EXPECT_NEAR(number(end.rows[0][1]), 1.0, tolerance);
    EXPECT_NEAR(number(end.rows[1][1]), 0.0, tolerance);
    // The simplex steps by values alone; the steps at the end take the gradient from their
    // differences.
    EXPECT_NEAR(number(end.rows[1][2]), 8.5, 1e-3);
  }
}

// With scales given, the tables still show the module's parameters, gradients and bounds:
// the bounded quadratic's start, bounds, iterates and solution as the module holds them.
TEST(LibraryTables, ShowTheModulesUnitsWhateverTheScales) {
  TableHost host;
  ModuleSide m(bounded_quadratic());
  const std::vector<double> scales = {1e3, 1e-5};
  m.session.problem->parameter_scales = scales.data();
  host.attach(m);
  ASSERT_EQ(m.apply_options(NloptionsNode().bit(kBitPall)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  const auto tables = host.tables();
  const qt::DocTable& start = *find(tables, "OptStart");
  ASSERT_EQ(start.rows.size(), 2U);
  EXPECT_DOUBLE_EQ(number(start.rows[0][1]), -3);
  EXPECT_DOUBLE_EQ(number(start.rows[1][1]), 4);
  EXPECT_DOUBLE_EQ(number(start.rows[0][3]), -5);
  EXPECT_DOUBLE_EQ(number(start.rows[1][4]), 5);
  EXPECT_NEAR(number(start.rows[1][2]), 4 * (4 + 2) + 0.5 * -3, 1e-9);  // the gradient at the start
  const qt::DocTable& history = *find(tables, "OptIterHistory");
  ASSERT_EQ(history.rows.size(), m.reports.size());
  for (std::size_t i = 0; i < m.reports.size(); ++i) {
    EXPECT_EQ(number(history.rows[i][6]), m.reports[i].x[0]);
    EXPECT_EQ(number(history.rows[i][7]), m.reports[i].x[1]);
  }
  const qt::DocTable& end = *find(tables, "OptEnd");
  EXPECT_EQ(number(end.rows[0][1]), m.free_values[0]);
  EXPECT_NEAR(number(end.rows[0][1]), 1.0, 1e-4);
  EXPECT_NEAR(number(end.rows[1][2]), 8.5, 1e-3);
}

// Without a manager nothing is sent, whatever the printing options.
TEST(LibraryTables, NoManagerNoTables) {
  TableHost host;
  ModuleSide m(bounded_quadratic());
  ASSERT_EQ(m.apply_options(NloptionsNode().bit(kBitPall)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  const std::int64_t before = host.system.operation_count();
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(host.system.operation_count(), before);
  EXPECT_TRUE(host.tables().empty());
}

// A start that cannot be evaluated: the status and the reason, no objective, and no table of
// iterations or parameters.
TEST(LibraryTables, AStartThatCannotBeEvaluatedShowsOnlyItsStatus) {
  TestObjective t = failing_region();
  t.start = {5, 5};  // evaluations fail where some x_i > 3
  TableHost host;
  ModuleSide m(t);
  host.attach(m);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), kRunStartFailed);
  const auto tables = host.tables();
  std::vector<std::string> names;
  for (const qt::DocTable* table : tables) names.push_back(table->name);
  ASSERT_EQ(names, (std::vector<std::string>{"OptResults", "OptConvergence"}));
  const qt::DocTable& results = *tables[0];
  EXPECT_EQ(std::get<std::string>(results.rows[6][0]), "Objective Function");
  EXPECT_TRUE(std::isnan(std::get<double>(results.rows[6][1])));
  EXPECT_EQ(number(results.rows[0][1]), 0);
  EXPECT_EQ(number(tables[1]->rows.at(0)[0]), kRunStartFailed);
  EXPECT_EQ(std::get<std::string>(tables[1]->rows.at(0)[1]), "The starting point could not be evaluated.");
}

// A failed operation (every row, or the Nth operation) ends the library's tables with one
// warning: nothing more is sent, and the run's result is that of a run without tables.
TEST(LibraryTables, AFailedOperationStopsTheTablesNotTheRun) {
  ModuleSide reference(bounded_rosenbrock());
  ASSERT_EQ(reference.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(reference.run(), 0);
  const std::vector<double> solution = reference.free_values;
  take_library_notes();
  for (int at : {0, 3, 12}) {
    SCOPED_TRACE(at);
    qt::TableSystemOptions options;
    if (at == 0) options.failure.fail_operation = kTableOpAddRow;
    else options.failure.fail_at_operation = at;
    options.failure.status = -9;
    TableHost host(options);
    ModuleSide m(bounded_rosenbrock());
    host.attach(m);
    ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
    const std::int64_t before = host.system.operation_count();
    ASSERT_EQ(m.run(), 0);
    EXPECT_EQ(m.free_values, solution);
    std::vector<std::string> notes = take_library_notes();
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_NE(notes[0].find("could not be written"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("status -9"), std::string::npos) << notes[0];
    // The failing operation was the last one sent.
    const std::int64_t sent = host.system.operation_count() - before;
    if (at != 0) {
      EXPECT_EQ(sent, at - before);
    }
    for (const qt::DocTable* t : host.tables()) {
      EXPECT_EQ(t->name, "OptStart");
      EXPECT_TRUE(t->incomplete);
    }
  }
}

}  // namespace
