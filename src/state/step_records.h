// The records hung on or embedded in the procedure state that other subsystems own. Each
// begins with the fields the procedure main and its clean-up use; the owning subsystem adds
// its own fields after them (or replaces the record here with its full definition).
#pragma once

#include <cstdint>

#include "state/derivative_buffers.h"
#include "state/parameter_block.h"
#include "qor/abi/host_interface.h"
#include "qor/abi/level_extensions.h"
#include "qor/abi/optimizer_bridge.h"
#include "qor/abi/table_system.h"

struct ProcState;

// Table requests of the procedure statement (statement readers).
struct PrintOptions {
  std::uint8_t simple;  // SIMPLE: write the SimpleStatistics table
  std::uint8_t mmeq;             // MMEQ
  std::uint8_t sparsity;         // SPARSITY
  std::uint8_t model_solution;   // MODEL SOLUTION (or CL)
  std::uint8_t random_solution;  // some RANDOM SOLUTION, CL or ALPHA=
  std::uint8_t lsmeans;          // an LSMEANS statement is present
  std::uint8_t r_tables[5];      // REPEATED R, RC, RCI, RCORR, RI
  std::uint8_t any_r_table;      // any of the five
};

// Statement counts and nodes (statement readers).
struct StatementSummary {
  std::int32_t output_statements;  // number of OUTPUT statements
  std::int32_t estimate_statements;
  std::int32_t lsmeans_statements;  // accepted LSMEANS statements
  std::int32_t contrast_statements;
  std::int32_t nloptions_statements;
  const void* nloptions_node;  // the NLOPTIONS StatementNode, kept for the optimizer
  const void* output_node;     // the OUTPUT StatementNode
  const void* first_statement; // the procedure statement's node
};

// The two utility files of the data pass: usable observations, then all observations.
struct SpillFiles {
  void* usable_file;  // host utility-file handle or null
  void* all_file;     // host utility-file handle or null
};

// BridgeSession, the block shared with the optimization library, is embedded in the
// BY group's work; its layout is fixed by qor/abi/optimizer_bridge.h.


// The PERFORMANCE statement. The seconds it asks for are the group's work's PhaseTimes.
struct PerformanceRecord {
  std::uint8_t levelize_only;  // LEVELIZEONLY: stop each BY group after the level tables
  std::uint8_t details;        // DETAILS
  std::uint8_t thread_levelize;  // THREADLEVELIZE
};

struct TableManager;  // the host's manager object; OutputSession (qor/abi/table_system.h) holds it

// Records that init_proc_state allocates zero-filled for their owners, which define the fields.
// (DerivativeBuffers and ParameterBlock: estimate/.)
// Per-group work arrays of the fit, allocated by the BY-group set-up (n = p + q, m the
// parameters the derivatives cover). The record buffers receive one utility-file record.
struct RowWorkspace {
  double* zero_vector;              // n doubles, zeroed (group pool)
  double* working_variates;         // m doubles
  double* derivative_matrices[2];   // two n x m matrices
  double* work_vectors[2];          // two vectors of n doubles
  std::int32_t* random_param_map;   // q: parameter index of each random column's variance
  std::int32_t* record_indexes;     // n + 2 entries: a record's columns, fixed count, level
  double* record_values;            // n + 2 entries: a record's values, response, weight
  std::int32_t record_capacity;     // n + 2
};

// The BY group's pedigree animal table (the pedigree set-up, mme/pedigree_inverse.h): made
// per group from the step's pedigree request; the next group's set-up and the clean-up
// release it. All zero without a pedigree request.
struct PedigreeTable {
  HostTreeExtension* tree_extension;  // "zqeavl"
  HostNamedPool* pool;                // nodes, the inbreeding coefficients and the level map
  HostAvlTree* tree;                  // "Pedigree Tree": animal id -> animal number
  char id_type;                       // 'N' numeric ids, 'A' character ids
  std::int32_t id_length;             // key bytes of a character id
  std::int32_t animal_count;
  double* inbreeding;                 // one per animal, in animal-number order
  double log_determinant;             // log|A| = -sum of log b over the animals
  std::int32_t* level_animals;        // per level of the individual CLASS variable: animal, or -1
  std::int32_t level_count;
};

// REF= of one CLASS variable: -1 FIRST, -2 LAST, -3 the text; 0 the design's default.
struct ClassReference {
  std::int32_t code;
  std::int32_t length;
  const char* text;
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
struct ParmsStatement;
struct EstimabilityBasis;
