// Host services: the live-closure registry, private utility files (0700 folder, removed at
// the end of a step even after an abort), system options, the injectable clock, the
// extension registry and the library loader's refusals.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/module_globals.h"
#include "qor/abi/matrix_extension.h"
#include "state/step_records.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host_fixture.h"
#include "qor/host/extensions.h"
#include "qor/host/parallel.h"
#include "levelize/thread_options.h"

namespace {

// Exercises the host's services through the module's own calls and checks the effect in the
// runtime's counters and issued messages. Most tests use the runtime that HostFixture attaches;
// those needing their own config or affinity mask build one, install its interface and detach it
// at the end. Step bodies given to run_step capture nothing, so what they find travels out through
// globals, the step result or the runtime itself. Closure tests need only the address of the empty
// routine below.
void some_routine() {}

class HostServices : public HostFixture {};

TEST_F(HostServices, ClosureIsFreedOnceAndADoubleFreeIsAFault) {
  void* cell = nullptr;
  ASSERT_EQ(make_module_closure(&some_routine, &cell), 0);
  EXPECT_EQ(host_live_closure_count(rt), 1u);
  EXPECT_EQ(host_closure_routine(cell), reinterpret_cast<HostRoutine>(&some_routine));
  // Freeing through the cell sets it to null, so a copy of the pointer is kept for the second
  // free.
  void* copy = cell;
  free_module_closure(&cell);
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(host_live_closure_count(rt), 0u);
  EXPECT_EQ(host_closure_fault_count(rt), 0);
  // This goes straight to the host with the stale pointer: the registry no longer knows it, so the
  // fault count rises from 0 to 1.
  host_free_closure(copy);
  EXPECT_EQ(host_closure_fault_count(rt), 1);
}

TEST_F(HostServices, ReplacingAClosureFreesTheOldOne) {
  void* cell = nullptr;
  make_module_closure(&some_routine, &cell);
  // The cell still holds the first closure, which is freed as the second is stored; the live count
  // is therefore 1, not 2.
  make_module_closure(&some_routine, &cell);
  EXPECT_EQ(host_live_closure_count(rt), 1u);
  free_module_closure(&cell);
}

TEST_F(HostServices, ClosureLeftAliveAtStepEndIsReported) {
  run_step([] {
    // Static, so the cell outlives the body. Nothing here frees the closure, so the end of the
    // step has to reclaim it, count one fault and issue message 1/8.
    static void* cell = nullptr;
    make_module_closure(&some_routine, &cell);
    return 0;
  });
  EXPECT_EQ(host_live_closure_count(rt), 0u);
  EXPECT_EQ(host_closure_fault_count(rt), 1);
  EXPECT_TRUE(issued(1, 8));
}

// Carries the folder's path out of the step body, so the test can inspect the folder once the step
// is over.
std::string g_folder;
std::string g_file_check;

TEST_F(HostServices, UtilityFilesArePrivateAndGoneAfterAnAbort) {
  StepResult r = run_step([] {
    void* a = nullptr;
    EXPECT_EQ(host_create_utility_file(&a, nullptr), 0);
    EXPECT_EQ(host_write_utility_file(a, "record", 6), 0);
    // A reset to 0.0 goes back to the start and keeps the data, so the six bytes just written can
    // be read back.
    EXPECT_EQ(host_reset_utility_file(a, 0.0), 0);
    char back[6];
    EXPECT_EQ(host_read_utility_file(a, back, 6), 0);
    EXPECT_EQ(std::string(back, 6), "record");
    EXPECT_LT(host_read_utility_file(a, back, 1), 0);  // end of file
    EXPECT_EQ(host_reset_utility_file(a, -2.0), 0);  // emptied for reuse
    EXPECT_LT(host_read_utility_file(a, back, 1), 0);
    g_folder = host_utility_folder(host_current_runtime());
    // Ends the step with status 1012 while the utility file is still open; cleaning it up is left
    // to the host.
    return host_set_step_status(1012, 0);
  });
  EXPECT_EQ(r.status, 1012);
  ASSERT_FALSE(g_folder.empty());
  struct stat st{};
  ASSERT_EQ(stat(g_folder.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: access for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(host_live_utility_file_count(rt), 0u);
  // rmdir succeeds only on an empty directory, so this shows that the file is gone from disk and
  // not just from the live count. The folder itself outlasts the step.
  EXPECT_EQ(rmdir(g_folder.c_str()), 0) << "the folder still holds files";
}

// The caller's pointer is unchanged by the delete, so the host must recognise a dead handle by
// itself: a write gives a negative result.
TEST_F(HostServices, DeletedFileHandleIsRefused) {
  void* a = nullptr;
  ASSERT_EQ(host_create_utility_file(&a, nullptr), 0);
  host_delete_utility_file(a, 1, nullptr);
  EXPECT_LT(host_write_utility_file(a, "x", 1), 0);
  host_delete_utility_file(a, 1, nullptr);  // a second delete is harmless
}

// One option setting and what reading it back should give. Rows with ok false leave query null
// because the test returns before the read; a null text selects the numeric read.
struct OptionCase {
  const char* name;
  const char* option;
  const char* value;
  bool ok;
  const char* query;  // option read back through the module's stubs
  double number;      // numeric value read back (or -1 for a character option)
  const char* text;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// Names and values are accepted in either case, and text reads back in capitals: "any" becomes
// "ANY". NOTHREADS has no value of its own here; it is read back as THREADS equal to 0.
const OptionCase kOptions[] = {
    {"threads_off", "NOTHREADS", "", true, "THREADS", 0, nullptr},
    {"threads_on", "threads", "", true, "THREADS", 1, nullptr},
    {"cpucount", "CPUCOUNT", "3", true, "CPUCOUNT", 3, nullptr},
    {"cpucount_zero", "CPUCOUNT", "0", false, nullptr, 0, nullptr},
    {"cpucount_text", "CPUCOUNT", "many", false, nullptr, 0, nullptr},
    {"threads_with_value", "THREADS", "2", false, nullptr, 0, nullptr},
    {"validvarname_any", "VALIDVARNAME", "any", true, "VALIDVARNAME", -1, "ANY"},
    {"validvarname_standard", "VALIDVARNAME", "standard", true, "VALIDVARNAME", -1, "STANDARD"},
    {"validvarname_bad", "VALIDVARNAME", "V9", false, nullptr, 0, nullptr},
    {"unknown", "FASTER", "", false, nullptr, 0, nullptr},
};

class SystemOptions : public HostFixture, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(SystemOptions, SetsOrRefuses) {
  const OptionCase& c = GetParam();
  std::string error;
  EXPECT_EQ(host_set_option(rt, c.option, c.value, &error), c.ok) << error;
  if (!c.ok) {
    EXPECT_FALSE(error.empty());
    return;
  }
  if (c.text == nullptr) {
    // No row expects -99, so a call that reports success without storing a value still fails the
    // comparison.
    double v = -99;
    ASSERT_EQ(host_get_numeric_option(c.query, static_cast<std::int64_t>(std::strlen(c.query)), 0, 0, 0, &v, 0, 0), 0);
    EXPECT_EQ(v, c.number);
  } else {
    // "STANDARD" fills all eight bytes and leaves no room for a terminator, so the string is built
    // from the returned length.
    char buffer[8];
    char* p = buffer;
    std::int32_t length = 8;
    // 12 is the length of "VALIDVARNAME", the one option in the table that is read back as text.
    ASSERT_EQ(host_get_char_option(c.query, 12, 0, 0, 0, &p, &length, 0, nullptr), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemOptions, ::testing::ValuesIn(kOptions),
                         [](const auto& info) { return std::string(info.param.name); });

// The processors in the calling thread's affinity mask, as the system reports them.
int mask_count() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Process id 0 means the calling thread. The -1 on failure can't equal a real processor count,
  // so the comparison fails visibly.
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return -1;
  return CPU_COUNT(&mask);
}

TEST_F(HostServices, DefaultsAreThreadsOnAndTheUsableCpuCount) {
  double threads = 0, cpus = 0;
  host_get_numeric_option("THREADS", 7, 0, 0, 0, &threads, 0, 0);
  host_get_numeric_option("CPUCOUNT", 8, 0, 0, 0, &cpus, 0, 0);
  EXPECT_EQ(threads, 1.0);
  EXPECT_EQ(cpus, static_cast<double>(mask_count()));
  EXPECT_EQ(host_get_setting_text("DEBUG", nullptr), nullptr);
  host_set_option(rt, "DEBUG", "SEM", nullptr);
  EXPECT_STREQ(host_get_setting_text("DEBUG", nullptr), "SEM");
}

// Under a narrowed affinity mask (as `taskset` gives) the default CPUCOUNT, CPUCOUNT=ACTUAL,
// the loop pool and the module's passes count the mask's processors, not the machine's.
TEST(HostCpuCount, FollowsTheAffinityMask) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  // With four allowed processors the passes keep 1, 2 and 4; with a single one every pass keeps 1.
  for (const std::size_t keep : {std::size_t{1}, std::min<std::size_t>(2, allowed.size()), allowed.size()}) {
    SCOPED_TRACE(std::to_string(keep) + " of " + std::to_string(allowed.size()) + " processors");
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    // Picks from the processors allowed at the start, whose numbers need not begin at 0 or be
    // consecutive.
    for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &narrow);
    ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
    const int expected = static_cast<int>(keep);

    HostConfig config;
    std::ostringstream log;
    config.log = &log;
    // Created after the mask is narrowed, so its default CPUCOUNT is expected to match this pass
    // and not the one before.
    HostRuntime* rt = host_create_runtime(config, nullptr);
    install_module_globals(host_interface(rt), nullptr);
    double cpus = 0;
    host_get_numeric_option("CPUCOUNT", 8, 0, 0, 0, &cpus, 0, 0);
    EXPECT_EQ(cpus, expected);
    EXPECT_EQ(qor::host::usable_cpus(), expected);
    EXPECT_EQ(usable_processors(), expected);
    EXPECT_EQ(qor::host::loop_threads(), expected);
    ASSERT_TRUE(host_set_option(rt, "CPUCOUNT", "1000", nullptr));
    EXPECT_EQ(qor::host::loop_threads(), expected);  // never more threads than processors
    ASSERT_TRUE(host_set_option(rt, "CPUCOUNT", "actual", nullptr));
    host_get_numeric_option("CPUCOUNT", 8, 0, 0, 0, &cpus, 0, 0);
    EXPECT_EQ(cpus, expected);
    host_destroy_runtime(rt);
    install_module_globals(nullptr, nullptr);
  }
  // The mask belongs to the thread and outlives the test, so later tests would run on fewer
  // processors without this.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(HostClock, InjectedClockIsRead) {
  HostConfig config;
  std::ostringstream log;
  config.log = &log;
  // 1234.5 is exact in binary, so the test can compare for plain equality.
  config.clock = [] { return 1234.5; };
  HostRuntime* rt = host_create_runtime(config, nullptr);
  install_module_globals(host_interface(rt), nullptr);
  EXPECT_EQ(host_time_seconds(), 1234.5);
  host_destroy_runtime(rt);
  install_module_globals(nullptr, nullptr);
}

int g_real_releases = 0;
// The interface is the only member and so shares the object's address; release_counted relies on
// this to cast back.
struct Counted {
  HostExtension abi;
};
// Frees the object that create_counted allocated, so the pointer must not be used after release.
void release_counted(HostExtension* e) {
  ++g_real_releases;
  delete reinterpret_cast<Counted*>(e);
}
HostExtension* create_counted(HostRuntime*) {
  auto* c = new Counted{};
  c->abi.release = &release_counted;
  return &c->abi;
}
// If the fallback were chosen, loading would give null and the test would stop at its null check.
HostExtension* create_never(HostRuntime*) { return nullptr; }

TEST_F(HostServices, RealExtensionReplacesTheFallbackWhateverTheOrder) {
  host_register_builtin_extension("zqtest", &create_counted);
  // Registered second, the order in which a registry that keeps the latest entry would lose the
  // real extension.
  host_register_fallback_extension("zqtest", &create_never);
  HostKernel* k = host_interface(rt)->kernel;
  HostExtension* e = k->load_extension(k, u"zqtest", 6, 0);
  ASSERT_NE(e, nullptr);
  e->release(e);
  EXPECT_EQ(g_real_releases, 1);
}

TEST_F(HostServices, TrivialMatrixExtensionCreatesAndReleasesContexts) {
  HostKernel* k = host_interface(rt)->kernel;
  HostExtension* e = k->load_extension(k, u"zqesm", 5, 0);
  ASSERT_NE(e, nullptr);
  // The interface holds a generic routine pointer, which must be cast to the routine's real
  // signature before the call.
  auto create = reinterpret_cast<std::int32_t (*)(HostExtension*, qor::abi::MatrixContext**)>(e->create_context);
  qor::abi::MatrixContext* context = nullptr;
  ASSERT_EQ(create(e, &context), 0);
  ASSERT_NE(context, nullptr);
  // The context is passed both as the object and by address, so that release can also clear the
  // caller's variable.
  EXPECT_EQ(context->factory->mx_release(context, &context), 0);
  EXPECT_EQ(context, nullptr);
  e->release(e);
}

TEST_F(HostServices, UnknownExtensionIsNullWithAMessage) {
  HostKernel* k = host_interface(rt)->kernel;
  EXPECT_EQ(k->load_extension(k, u"zqnone", 6, 0), nullptr);
  EXPECT_TRUE(issued(1, 11));
}

struct LibraryCase {
  const char* name;
  const char* library;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

// The last row is a well-formed name with no library behind it; it must end in the same message
// 1/10 as the malformed names.
const LibraryCase kLibraries[] = {
    {"path_separator", "../evil"},
    {"absolute_path", "/tmp/x"},
    {"upper_case_and_dots", "Lib.so"},
    {"empty", ""},
    {"absent_library", "qornothere"},
};

class LibraryLoader : public HostFixture, public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(LibraryLoader, RefusesAnythingButALibraryOfItsOwnFolder) {
  // Starts as a non-null value, so the later check proves that a refused load clears the handle.
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_NE(host_load_library(&handle, GetParam().library, 3, 1, 0, 1), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(issued(1, 10));
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryLoader, ::testing::ValuesIn(kLibraries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A library of the configured lib folder loads, and its entry routine is found and runs.
TEST(LibraryLoaderFolder, LoadsFromItsOwnFolderAndFindsTheEntry) {
  HostConfig config;
  std::ostringstream log;
  config.log = &log;
  // Set before the runtime is created from the config; the load below then gives only a bare name,
  // without folder or extension.
  config.lib_dir = std::string(QOR_TEST_BUILD_DIR) + "/tests";
  HostRuntime* rt = host_create_runtime(config, nullptr);
  install_module_globals(host_interface(rt), nullptr);
  void* handle = nullptr;
  ASSERT_EQ(host_load_library(&handle, "qorfixture", 3, 1, 0, 1), 0) << log.str();
  ASSERT_NE(handle, nullptr);
  HostRoutine entry = nullptr;
  ASSERT_EQ(host_library_entry(handle, &entry), 0);
  ASSERT_NE(entry, nullptr);
  std::int32_t word = 0;
  // The entry comes back untyped and is cast to its real signature. Finding 4242 in word shows
  // that the library's code really ran.
  EXPECT_EQ(reinterpret_cast<std::int32_t (*)(void*, void*)>(entry)(&word, nullptr), 0);
  EXPECT_EQ(word, 4242);
  host_destroy_runtime(rt);
  install_module_globals(nullptr, nullptr);
}

}  // namespace

namespace {

// Looked up in the runtime by its type, so the hook and the test reach the same counter, which
// starts at 0.
struct AreaState {
  int steps_ended = 0;
};

class ServiceState : public HostFixture {};

// A service area keeps its own state in the runtime and hears about every step end.
TEST_F(ServiceState, AreaStateLivesWithTheRuntimeAndStepEndsAreSignalled) {
  // The hook captures nothing and finds its state through the runtime it is handed.
  host_on_step_end(rt, [](HostRuntime* r) { ++host_service_state<AreaState>(r).steps_ended; });
  run_step([] { return 0; });
  // This step ends with status 1012 and must still be signalled, which brings the count to 2.
  run_step([] { return host_set_step_status(1012, 0); });
  EXPECT_EQ(host_service_state<AreaState>(rt).steps_ended, 2);
}

}  // namespace
