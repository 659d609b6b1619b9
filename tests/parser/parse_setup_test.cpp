// The module's parser set-up through the stand-in host: a whole step parses its statements,
// statement-order and range errors end it with 2000 and their messages, DEBUG switches the
// traces, and no closure outlives the step.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "qor/abi/parser.h"
#include "qor/host/host.h"

namespace {


// A runtime over a data folder holding trial.csv, with the module attached; the step's
// output manager is left out, so only the statement parse is exercised.
class HostedStep {
 public:
  // DEBUG can be set only once the runtime exists, and must be set before a step runs; the module
  // is attached last because it takes its interface from the runtime. Only one HostedStep may live
  // at a time in a process, as all of them share the neighbours setting and a folder named by the
  // process id.
  explicit HostedStep(const std::string& debug = "") {
    neighbours_ = default_procedure_neighbours();
    neighbours_.create_output_manager = [](GroupWork&, void*) { return 0; };
    neighbours_.close_output_manager = [](const GroupWork&) { return 0; };
    // Passes the address of a member; the destructor resets the setting to null before that member
    // goes.
    set_procedure_neighbours(&neighbours_);
    dir_ = std::filesystem::temp_directory_path() / ("qor_parse_setup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "trial.csv") << "y,a,b,name\n1.5,1,2,abc\n2.5,2,1,def\n3.1,1,1,ghi\n4.2,2,2,jkl\n";
    HostConfig config;
    config.data_dir = dir_.string();
    config.log = &log_;
    std::string error;
    runtime_ = host_create_runtime(config, &error);
    // An empty string leaves the option unset, whereas blanks are passed on as a setting, so the
    // tests cover both.
    if (!debug.empty()) host_set_option(runtime_, "DEBUG", debug, &error);
    install_module_globals(host_interface(runtime_), nullptr);
  }
  // The runtime goes while log_, to which it was given a pointer, still exists, since members are
  // destroyed after this body. The folder is deleted last, when this runtime is no longer there to
  // read trial.csv.
  ~HostedStep() {
    set_procedure_neighbours(nullptr);
    host_destroy_runtime(runtime_);
    std::filesystem::remove_all(dir_);
  }
  // The procedure name is passed on its own, so the statements start with the options of the
  // procedure statement, as in "data=trial; class a;". Another main lets a test run its own
  // function inside a step.
  int run(const std::string& statements, ProcedureMain main = &run_procedure) {
    HostStep step{"TOVARIN", statements, 1, {}};
    return host_run_step(runtime_, step, main).status;
  }
  // Compares the set and number only; the wording is left to the log checks.
  bool issued(int set, int number) const {
    for (const IssuedMessage& m : host_issued_messages(runtime_))
      if (m.message_set == set && m.number == number) return true;
    return false;
  }
  std::string log() const { return log_.str(); }
  HostRuntime* runtime() const { return runtime_; }

 private:
  ProcedureNeighbours neighbours_;
  std::filesystem::path dir_;
  std::ostringstream log_;
  HostRuntime* runtime_ = nullptr;
};

struct StepCase {
  const char* name;
  const char* statements;
  int status;
  int message_set, message_number;  // 0: none expected
  const char* log_part;
};

TEST(ParseSetup, StepStatusesAndMessages) {
  const StepCase cases[] = {
      // NOFIT: the statements are read and the data passed, without the optimizer library.
      {"valid", "data=trial nofit; class a; model y=a; random b / subject=a; test a; lsmeans a;", 0, 0, 0, nullptr},
      {"random before model", "data=trial; random a;", 2000, 856, 125, "The RANDOM statement must come after"},
      {"lsmeans before model", "data=trial; lsmeans a;", 2000, 856, 125, "LSMEANS"},
      {"estimate before model", "data=trial; estimate 'x' a 1;", 2000, 856, 125, "ESTIMATE"},
      {"namelen too small", "data=trial namelen=19;", 2000, 176, 3, "must be between 20 and 200"},
      {"syntax error", "data=trial; model y a;", 2000, 176, 1, "Syntax error in the MODEL statement"},
      {"unknown option", "data=trial; model y=a / bogus;", 2000, 176, 20, "BOGUS is not an option of the MODEL statement"},
      {"unknown data set", "data=nosuch;", 2000, 910, 4, "The data set nosuch does not exist or cannot be read"},
      {"unsafe data set name", "data=\"../etc/passwd\";", 2000, 910, 1, "The library name \"\" is not valid"},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostedStep host;
    EXPECT_EQ(host.run(c.statements), c.status) << host.log();
    // A set of 0 skips this check, as a null log_part skips the search of the log.
    if (c.message_set != 0) {
      EXPECT_TRUE(host.issued(c.message_set, c.message_number)) << host.log();
    }
    if (c.log_part != nullptr) {
      EXPECT_NE(host.log().find(c.log_part), std::string::npos) << host.log();
    }
    // Checked for the failing rows as well: a step that ends early with 2000 must still release
    // its closures.
    EXPECT_EQ(host_live_closure_count(host.runtime()), 0u);
    EXPECT_EQ(host_closure_fault_count(host.runtime()), 0);
    EXPECT_EQ(host_missing_text_count(host.runtime()), 0);
    EXPECT_EQ(host.log().find("closures were still alive"), std::string::npos) << host.log();
  }
}

struct DebugCase {
  const char* debug;
  bool syntax, semantic;
};

TEST(ParseSetup, DebugSettingSwitchesTraces) {
  // The text is 300 characters long with SEM in the last three, so a setting cut short would lose
  // the trace. It has to outlive cases, which keeps a pointer into it.
  const std::string long_text = std::string(297, 'x') + "SEM";
  // SYN and SEM are looked for inside a word and in either letter case, which is why DUMPSYNTAX
  // switches the syntax trace on and SYNSEM both traces.
  const DebugCase cases[] = {
      {"", false, false},          {"   ", false, false},      {"syn", true, false},
      {"SEM", false, true},        {"SYNSEM", true, true},      {"sem,syn", true, true},
      {"DUMPSYNTAX", true, false}, {long_text.c_str(), false, true},
  };
  for (const DebugCase& c : cases) {
    SCOPED_TRACE(c.debug);
    HostedStep host(c.debug);
    EXPECT_EQ(host.run("data=trial; model y=a;"), 0) << host.log();
    // Equality with the expected flag checks both ways: a trace that should be off must leave no
    // line of its own.
    EXPECT_EQ(host.log().find("SYN:") != std::string::npos, c.syntax) << host.log();
    EXPECT_EQ(host.log().find("SEM:") != std::string::npos, c.semantic) << host.log();
  }
}

// A word of the DEBUG setting that holds neither SYN nor SEM switches nothing on: each such
// word is named in a warning, and the step ends with a warning's status.
TEST(ParseSetup, DebugWordsThatSwitchNothingOnWarn) {
  // Words are separated by blanks or commas: "sem,abc,syn,qq" holds four, of which abc and qq have
  // neither SYN nor SEM, hence 2. SYNSEM is one word holding both, hence 0.
  const std::pair<const char*, int> cases[] = {{"xyz", 1}, {"syn xyz", 1}, {"sem,abc,syn,qq", 2}, {"SYNSEM", 0}};
  for (const auto& [debug, warnings] : cases) {
    SCOPED_TRACE(debug);
    HostedStep host(debug);
    EXPECT_EQ(host.run("data=trial; model y=a;"), warnings > 0 ? 4 : 0) << host.log();
    std::size_t count = 0;
    for (const IssuedMessage& m : host_issued_messages(host.runtime())) count += m.severity == "WARNING" ? 1 : 0;
    EXPECT_EQ(count, static_cast<std::size_t>(warnings)) << host.log();
  }
  HostedStep host("syn xyz");
  host.run("data=trial; model y=a;");
  EXPECT_NE(host.log().find("WARNING: The word xyz of the DEBUG option switches no trace on, so it does nothing: DEBUG "
                            "takes SYN (the syntax trace of the statement parser) and SEM (the trace of its semantic "
                            "actions)."),
            std::string::npos)
      << host.log();
}

}  // namespace

namespace {

// Globals, because append_forty is passed to the host as a plain function and returns just a
// status; they carry its results to the test.
std::vector<int32_t> g_indexes;
std::vector<int32_t> g_elements;

// Appends 40 four-byte elements to a fresh list record and reads them back.
int append_forty() {
  qor::abi::OptionSlot list{};
  list.reserved[0] = 11;
  for (int32_t v = 0; v < 40; ++v) {
    int32_t at = host_list_append(&list, 4);
    g_indexes.push_back(at);
    // The append makes room and returns the index, and the caller writes the element. list.items
    // is read anew each time because growing the list may move the array.
    if (at >= 0) static_cast<int32_t*>(list.items)[at] = 100 + v;
  }
  g_indexes.push_back(host_list_append(nullptr, 4));
  g_elements.assign(static_cast<int32_t*>(list.items), static_cast<int32_t*>(list.items) + list.count);
  // The elements were copied out above because the array is released here, before the step
  // returns.
  host_free(module_interface()->main_allocator, list.items, -1, 4);
  return 0;
}

}  // namespace

TEST(ParseSetup, ListAppendGrowsAListRecord) {
  HostedStep host;
  // Clears what an earlier run in the same process may have left; g_elements needs no clearing
  // since it is assigned whole.
  g_indexes.clear();
  EXPECT_EQ(host.run("", &append_forty), 0) << host.log();
  // Guards the indexing below: 40 appends and the one call without a list make 41.
  ASSERT_EQ(g_indexes.size(), 41u);
  for (int32_t v = 0; v < 40; ++v) {
    EXPECT_EQ(g_indexes[v], v);
    EXPECT_EQ(g_elements[v], 100 + v);
  }
  EXPECT_EQ(g_indexes[40], -1) << "no list";
}
