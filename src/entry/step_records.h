// The records hung on or embedded in the procedure state that other subsystems own. Each
// begins with the fields the procedure main and its clean-up use; the owning subsystem adds
// its own fields after them (or replaces the record here with its full definition).
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"
#include "qor/abi/table_system.h"

struct ProcState;

// Table requests of the procedure statement (statement readers).
struct PrintOptions {
  std::uint8_t simple;  // SIMPLE: write the SimpleStatistics table
};

// Statement counts and nodes (statement readers).
struct StatementSummary {
  std::int32_t output_statements;  // number of OUTPUT statements
};

// The two utility files of the data pass: usable observations, then all observations.
struct SpillFiles {
  void* usable_file;  // host utility-file handle or null
  void* all_file;     // host utility-file handle or null
};

// The optimizer bridge's method table: the first routine releases the loaded library.
struct BridgeSession;
struct BridgeMethods {
  void (*release)(BridgeSession* session);
};

// The block shared with the optimization library (embedded in the procedure state).
struct BridgeSession {
  void* library;                 // host library handle
  const BridgeMethods* methods;  // filled by the library's entry routine
};

// The matrix extension's per-group context. The clean-up frees the closure in its
// iteration-callback cell and releases the context through its factory's first routine.
struct MatrixContext;
struct MatrixFactory {
  void (*release)(MatrixContext** cell, MatrixContext* context);
};
struct MatrixContext {
  const MatrixFactory* factory;
  void** callback_cell;  // points to the word holding the iteration callback's closure
};

struct MatrixObject;

// The PERFORMANCE statement.
struct PerformanceRecord {
  std::uint8_t levelize_only;  // LEVELIZEONLY: stop each BY group after the level tables
  double total_time;           // seconds of the whole step, set after the BY-group loop
};

struct TableManager;  // the host's manager object; OutputSession (qor/abi/table_system.h) holds it

// Records that init_proc_state allocates zero-filled for their owners, which define the fields.
struct DerivativeBuffers {
  double* gradient;
};
struct ParameterBlock {
  double* values;
};
struct RowWorkspace {
  std::int32_t* columns;
};

struct OutputRequest;    // the OUTPUT statement
struct DesignDescription;
struct InferenceWork;
struct LsmeansSet;
struct EstimateStatementList;
struct RandomStatement;
struct RepeatedStatement;
struct TestStatement;
struct PedigreeRequest;
struct ParmsSpec;
struct EstimabilityBasis;
