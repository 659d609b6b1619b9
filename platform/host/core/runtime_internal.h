// The runtime record behind HostRuntime: the records handed to the module (interface,
// session, procedure context, kernel) and the state of each core service. Only host
// sources include this; each service's logic lives in its own file.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "qor/host/host.h"
#include "qor/host/op_registry.h"

struct TrackedAllocator;
struct UtilityFile;

inline constexpr int kVectorCount = 512;
inline constexpr int kStatusOutOfMemory = 1016;  // the step status of exhausted memory
inline constexpr int kStatusAfterError = 1012;   // the step status after a reported error
inline constexpr int kSlotCount = 512;

// The routines of one vector of the operation table, and which of them are an area's service
// (no fallback goes over those).
struct HostSlotRow {
  std::array<HostRoutine, kSlotCount> routines;
  std::bitset<kSlotCount> service;
};

struct ClosureRecord {
  HostRoutine routine;
  void* session_handle;
  void* module_handle;
};

struct HostOptions {
  bool threads = true;   // THREADS (default on)
  int cpucount = 1;      // CPUCOUNT (default: hardware threads)
  std::string validvarname = "STANDARD";  // names of letters, digits and underscores; ANY allows any text
  std::string debug;     // DEBUG= setting text
  // Numeric test options ("_NAME=value", names upper-cased); a missing value is stored as such.
  std::map<std::string, double> test_options;
};

struct TraceState {
  std::string line;  // the SEM trace line being built
};

struct HostRuntime {
  HostConfig config;
  std::ostream* log = nullptr;
  std::ostream* out = nullptr;

  // Records handed to the module.
  HostInterface interface{};
  HostSession session{};
  HostStepLink step_link{};
  HostProcedureContext procedure{};
  HostKernel kernel{};
  HostCpuFeatures cpu{};
  std::uint32_t capability_word = 0;
  HostCollationObject collation{};
  HostNationalLanguageRecord national_language{};
  unsigned char upcase[256]{};
  // The operation table: a vector with slots of its own has its own row; any other vector
  // (only a corrupt slot number reaches one) reads the shared row of traps until a routine is
  // registered in it. A new runtime so copies a few rows, not the whole table.
  std::vector<HostSlotRow*> slot_rows;                // per vector; null: the traps' row
  std::unique_ptr<HostSlotRow[]> declared_rows;       // the rows of the vectors with slots, in one block
  std::vector<std::unique_ptr<HostSlotRow>> other_rows;  // rows given to other vectors
  std::vector<HostRoutine*> vector_table;  // entry v -> its own row's routines, or the traps' row
  std::vector<std::uint8_t> usage;         // usage bytes

  // Step.
  const HostStep* step = nullptr;
  // The thread that runs the step (the runtime's creator outside a step); any other thread is
  // a worker, whose end of the step is carried to this one (host_end_step).
  std::thread::id step_thread;
  std::atomic<int> uncarried_end_status{0};  // highest end of the step a worker kept to itself
  // The statement the parser is reading (empty keyword: none) and its line in the program
  // file (0: unknown); ERROR and WARNING messages issued meanwhile name both.
  std::string reading_keyword;
  int reading_line = 0;
  // Every statement read in this step: keyword and line (0: unknown). An ERROR or WARNING issued
  // after the reading that names a statement the step has once gets that statement's line.
  std::vector<std::pair<std::string, int>> step_statements;
  std::string step_data_set;  // the input data set the step's statements named, as written
  std::chrono::steady_clock::time_point step_started;  // wall time of the step's start (progress)
  int step_status = 0;
  std::atomic<bool> step_error_issued{false};  // an ERROR line was written during the step
  int worst_status = 0;
  std::int64_t after_sweeps = 0;  // calls of host_after_sweep (vector 0, slot 211)
  std::vector<HostCleanupRoutine> cleanups;
  bool cleanups_ran = false;

  // Memory.
  TrackedAllocator* main_allocator = nullptr;
  TrackedAllocator* secondary_allocator = nullptr;
  std::mutex pools_mutex;
  std::set<TrackedAllocator*> pools;  // pools alive, released as a whole at step end
  std::atomic<long> fail_countdown{0};
  // The last refused request not yet reported (bytes; -1: none) and whether the step has
  // given the out-of-memory message: a step ended with 1016 says why exactly once.
  std::mutex refusal_mutex;
  long long refused_bytes = -1;
  bool memory_reported = false;

  // Messages.
  std::mutex messages_mutex;
  std::vector<IssuedMessage> messages;
  int missing_texts = 0;

  // Closures.
  std::mutex closures_mutex;
  std::unordered_map<void*, ClosureRecord> closures;
  int closure_faults = 0;

  // Options, trace, utility files, libraries.
  HostOptions options;
  TraceState trace;
  std::mutex files_mutex;
  std::string utility_folder;
  int utility_folder_fd = -1;  // holds the folder's lock while the runtime lives
  std::set<UtilityFile*> utility_files;
  std::vector<void*> libraries;

  // State of other service areas and their end-of-step routines.
  std::map<std::type_index, std::shared_ptr<void>> service_states;
  std::vector<std::function<void(HostRuntime*)>> step_end_routines;

  // Placeholder data-set service: BY groups delivered in this step.
  int placeholder_groups = 0;
};

// The current runtime; services call this (never null inside a step).
HostRuntime& host_runtime();

// Installers of the core services, run by host_create_runtime in this order.
void install_memory_services(HostRuntime* rt);
void install_status_services(HostRuntime* rt);
void install_message_services(HostRuntime* rt);
void install_closure_services(HostRuntime* rt);
void install_option_services(HostRuntime* rt);
void install_clock_services(HostRuntime* rt);
void install_trace_services(HostRuntime* rt);
void install_utility_file_services(HostRuntime* rt);
void install_library_services(HostRuntime* rt);
void install_kernel_services(HostRuntime* rt);
void install_placeholder_services(HostRuntime* rt);
void install_text_services(HostRuntime* rt);

// Fills every slot of the operation table with its trap and builds the vector table.
void init_vector_table(HostRuntime* rt);
// Gives the runtime's rows back for the next runtime (the runtime is being destroyed).
void release_vector_table(HostRuntime* rt);

// Records a refused memory request of `bytes`; the next end of the step with 1016 reports it.
void note_refused_request(HostRuntime& rt, long long bytes);
// Issues the out-of-memory message when the step ends with 1016: for the last refused request
// not yet reported, or, when the host refused none (the memory went short elsewhere), without
// a size unless the step has given the message already.
void report_out_of_memory(HostRuntime& rt);
// Forgets refusals and reports of an earlier step.
void reset_memory_reports(HostRuntime& rt);

// The step status with which the calling worker thread ended the step (0: none), cleared by
// the call: the kernel's attribute query 33, which a worker asks after its failure.
std::uint32_t take_thread_end_status();
// A worker thread's routine ended with an end of the step (or another failure) that it did not
// hand to the step's thread: the step status is raised to `status` when the step ends.
void note_uncarried_step_end(int status);

// Memory of the step: blocks of the main and secondary allocators and every pool.
void create_step_allocators(HostRuntime* rt);
void release_step_memory(HostRuntime* rt);
void destroy_allocators(HostRuntime* rt);

// Runs the registered clean-up routines once per step.
void run_step_cleanups(HostRuntime* rt);

// Issues a message of the host's own catalog (set, number) with printf-style arguments.
void issue_host_message(HostRuntime& rt, int message_set, int number, ...);
void issue_host_message_v(HostRuntime& rt, int message_set, int number, va_list args);

// Logs "SEVERITY: text" and keeps it with the step's messages under catalog 0 (lines that come
// with no catalog number: a loaded library's notes, plain log lines).
void record_log_line(HostRuntime& rt, const std::string& severity, const std::string& text);

// Catalog look-up: null when (set, number) has no text.
struct CatalogEntry {
  int message_set = 0;
  int number = 0;
  std::string_view severity;
  std::string_view text;  // followed by a NUL: text.data() is a C string
};
const CatalogEntry* find_catalog_entry(int message_set, int number);

// printf-style formatting with the host's directives (see format_text.cpp). A message echoes
// the texts of its "%s" arguments (cut and escaped); any other text keeps them whole.
enum class TextUse { kText, kMessage };
std::string format_host_text(const char* format, va_list args, TextUse use = TextUse::kText);

// Releases every utility file and removes the private folder.
void release_utility_files(HostRuntime* rt, bool remove_folder);

// Frees closures still alive at step end (counted as faults) and reports them.
void report_live_closures(HostRuntime* rt);

// Waits for every thread the host started (at step end).
void join_host_threads();
// Stores the numeric test option `key` (upper-cased, starting with '_'); an empty value or
// "." stores the missing value. False with a message when the value is not a number.
bool host_set_test_option(HostRuntime* rt, const std::string& key, const std::string& value,
                          std::string* error);

// Unloads the libraries loaded for the run.
void unload_libraries(HostRuntime* rt);
