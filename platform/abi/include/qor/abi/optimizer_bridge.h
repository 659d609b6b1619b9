// Records shared by the module and the optimization library "qorvexbr". The library is built
// against this layout: every offset the module reads or writes is pinned below. Bytes named
// reserved_* belong to the library; the module never touches them.
#pragma once

#include <cstddef>
#include <cstdint>

struct BridgeSession;
struct OptimizerProblem;

// A module callback: evaluates the point found in the problem's free values.
// 0 is a good evaluation; any other code is a failed one.
using BridgeCallback = int (*)(BridgeSession* session);

struct BridgeCallbacks {
  void* reserved_00;
  BridgeCallback objective;           // +0x08 objective only (always installed)
  BridgeCallback objective_gradient;  // +0x10 objective and gradient, or null
  BridgeCallback objective_hessian;   // +0x18 objective, gradient and Hessian, or null
};
static_assert(offsetof(BridgeCallbacks, objective) == 0x08);
static_assert(offsetof(BridgeCallbacks, objective_gradient) == 0x10);
static_assert(offsetof(BridgeCallbacks, objective_hessian) == 0x18);

// The library's operations, in slot order.
struct BridgeMethods {
  void (*release)(BridgeSession* session);                                      // +0x00
  int (*run)(BridgeSession* session);                                           // +0x08
  void (*new_problem)(BridgeSession* session, int free_count);                  // +0x10
  int (*apply_options)(BridgeSession* session, OptimizerProblem* problem,
                       const void* nloptions_node);                            // +0x18
  int (*set_technique)(BridgeSession* session, int technique);                  // +0x20
  void (*restart)(BridgeSession* session, int free_count);                      // +0x28
};
static_assert(offsetof(BridgeMethods, run) == 0x08);
static_assert(offsetof(BridgeMethods, new_problem) == 0x10);
static_assert(offsetof(BridgeMethods, apply_options) == 0x18);
static_assert(offsetof(BridgeMethods, set_technique) == 0x20);
static_assert(offsetof(BridgeMethods, restart) == 0x28);

// Technique codes: NLOPTIONS TECHNIQUE= as the statement node holds it (the statement grammar
// writes these numbers; the parser tests hold the two together), and 1000 for a problem that
// is set up but never run. The statement also takes techniques the library does not run
// (codes 6, 8, 12, 15, 16, 20, 21): the procedure refuses every code not in kLibraryTechniques.
enum TechniqueCode : std::int32_t {
  kTechniqueNone = 1,
  kTechniqueTrustRegion = 2,     // TRUREG
  kTechniqueNewtonRaphson = 3,   // NEWRAP
  kTechniqueNewtonRidge = 4,     // NRRIDG
  kTechniqueDoubleDogleg = 9,    // DBLDOG
  kTechniqueQuasiNewton = 10,    // QUANEW
  kTechniqueConjugateGradient = 13,  // CONGRA
  kTechniqueNelderMead = 14,     // NMSIMP
  kTechniqueNotRun = 1000,
};

// The techniques the library runs, in code order.
inline constexpr TechniqueCode kLibraryTechniques[] = {
    kTechniqueNone,         kTechniqueTrustRegion, kTechniqueNewtonRaphson,      kTechniqueNewtonRidge,
    kTechniqueDoubleDogleg, kTechniqueQuasiNewton, kTechniqueConjugateGradient, kTechniqueNelderMead,
};

// True when `technique` is a code of kLibraryTechniques.
constexpr bool is_library_technique(std::int32_t technique) {
  for (TechniqueCode code : kLibraryTechniques)
    if (code == technique) return true;
  return false;
}

// UPDATE= codes: NLOPTIONS UPDATE= as the statement node holds it (0: not given).
enum UpdateCode : std::int32_t {
  kUpdateDualBfgs = 1,           // DBFGS
  kUpdateDualDfp = 2,            // DDFP
  kUpdateBfgs = 6,               // BFGS
  kUpdateDfp = 7,                // DFP
  kUpdatePowellBeale = 11,       // PB
  kUpdateFletcherReeves = 12,    // FR
  kUpdatePolakRibiere = 13,      // PR
  kUpdateConjugateDescent = 14,  // CD
};

struct OptimizerProblem {
  std::uint32_t flags;                 // +0x00 bit 0: cleared by the module
  std::uint8_t reserved_04[0x0f];
  std::uint8_t bounds_present;         // +0x13 1 when both bound arrays are given
  std::uint8_t reserved_14[0x44];
  std::int32_t technique;              // +0x58 technique code
  std::uint8_t reserved_5c[0x1c];
  std::int32_t free_count;             // +0x78 number of free parameters
  std::uint8_t reserved_7c[0x28];
  std::int32_t minimize;               // +0xa4 1: minimise the objective
  std::int32_t use_callbacks;          // +0xa8 1: every evaluation goes through the callbacks
  std::uint8_t reserved_ac[0xa4];
  double finite_difference_step;       // +0x150 relative step of finite differences (0: library default)
  double objective_scale;              // +0x158 the objective's own scale, independent of the
                                       //        parameters' units (0: abs f); see the library's README
  std::uint8_t reserved_160[0x50];
  double line_search_precision;        // +0x1b0 LSPRECISION; non-finite: the technique's default
  std::uint8_t reserved_1b8[0x28];
  double* free_values;                 // +0x1e0 starting point; every trial point is written here
  const double* parameter_scales;      // +0x1e8 per free parameter, the positive factor that makes
                                       //        it a number of order 1 (null: 1); see the README
  const std::int32_t* parameter_links; // +0x1f0 per free parameter, -1 or the free parameter it is
                                       //        linked to (null: none); see the README
  const double* parameter_link_weights;  // +0x1f8 per free parameter, the weight of its link
  std::uint8_t reserved_200[0x18];
  const double* lower_bounds;          // +0x218 lower bound per free parameter
  const double* upper_bounds;          // +0x220 upper bound per free parameter
  std::uint8_t reserved_228[0x08];
  void* user;                          // +0x230 the module's user pointer (the fit's context during a run)
};
static_assert(offsetof(OptimizerProblem, bounds_present) == 0x13);
static_assert(offsetof(OptimizerProblem, technique) == 0x58);
static_assert(offsetof(OptimizerProblem, free_count) == 0x78);
static_assert(offsetof(OptimizerProblem, minimize) == 0xa4);
static_assert(offsetof(OptimizerProblem, use_callbacks) == 0xa8);
static_assert(offsetof(OptimizerProblem, finite_difference_step) == 0x150);
static_assert(offsetof(OptimizerProblem, objective_scale) == 0x158);
static_assert(offsetof(OptimizerProblem, line_search_precision) == 0x1b0);
static_assert(offsetof(OptimizerProblem, free_values) == 0x1e0);
static_assert(offsetof(OptimizerProblem, parameter_scales) == 0x1e8);
static_assert(offsetof(OptimizerProblem, parameter_links) == 0x1f0);
static_assert(offsetof(OptimizerProblem, parameter_link_weights) == 0x1f8);
static_assert(offsetof(OptimizerProblem, lower_bounds) == 0x218);
static_assert(offsetof(OptimizerProblem, upper_bounds) == 0x220);
static_assert(offsetof(OptimizerProblem, user) == 0x230);

// Output and status of a run. A non-empty bound list (parameters that ended on an active bound
// with nothing left to move) selects the module's "all parameters on bounds" status.
struct BridgeOutput {
  std::uint8_t reserved_00[0xc0];
  void* table_manager;                 // +0xc0 the module's table manager under NLPRINT, else null
  std::uint8_t reserved_c8[0x1f0];
  char product_name[32];               // +0x2b8 "Stat", zero-padded
  std::int32_t product_name_length;    // +0x2d8
  char procedure_name[32];             // +0x2dc "Tovarin", zero-padded
  std::int32_t procedure_name_length;  // +0x2fc
  std::uint8_t reserved_300[0x158];
  std::int32_t* bound_list;            // +0x458 0-based free-parameter indexes on an active bound
  std::int32_t bound_list_storage[64]; // +0x460 the list's storage (first 64 entries)
  std::int32_t bound_list_count;       // +0x560 entries of bound_list
  std::int32_t reserved_564;
  const char* criterion_name;          // +0x568 satisfied convergence criterion, or null
  std::uint8_t reserved_570[0x08];
  const char* failure_text;            // +0x578 the library's failure text, or null
  char failure_text_storage[256];      // +0x580
  std::int32_t failure_text_length;    // +0x680
};
static_assert(offsetof(BridgeOutput, table_manager) == 0xc0);
static_assert(offsetof(BridgeOutput, product_name) == 0x2b8);
static_assert(offsetof(BridgeOutput, product_name_length) == 0x2d8);
static_assert(offsetof(BridgeOutput, procedure_name) == 0x2dc);
static_assert(offsetof(BridgeOutput, procedure_name_length) == 0x2fc);
static_assert(offsetof(BridgeOutput, bound_list) == 0x458);
static_assert(offsetof(BridgeOutput, bound_list_count) == 0x560);
static_assert(offsetof(BridgeOutput, criterion_name) == 0x568);
static_assert(offsetof(BridgeOutput, failure_text) == 0x578);
static_assert(offsetof(BridgeOutput, failure_text_length) == 0x680);

// The record the session points to at +0x18; its word at +0x10 is the output record.
struct BridgeOutputHolder {
  std::uint8_t reserved_00[0x10];
  BridgeOutput* output;                // +0x10
};
static_assert(offsetof(BridgeOutputHolder, output) == 0x10);

// The point being evaluated: the callbacks store the objective and fill the gradient array.
struct OptimizerPoint {
  std::uint8_t reserved_00[0x38];
  double objective;                    // +0x38 objective of the latest evaluation
  double* gradient;                    // +0x40 gradient array (free parameters)
  std::uint8_t reserved_48[0x08];
  void* user;                          // +0x50 the problem's user pointer
};
static_assert(offsetof(OptimizerPoint, objective) == 0x38);
static_assert(offsetof(OptimizerPoint, gradient) == 0x40);
static_assert(offsetof(OptimizerPoint, user) == 0x50);

struct OptimizerCriterion {
  std::uint8_t reserved_00[0x98];
  double value;                        // +0x98 threshold of the satisfied criterion
};
static_assert(offsetof(OptimizerCriterion, value) == 0x98);

struct OptimizerCounters {
  std::uint8_t reserved_00[0x18];
  std::int32_t evaluations;            // +0x18 incremented by the callbacks only
  std::uint8_t reserved_1c[0x74];
  double max_abs_gradient;             // +0x90 largest absolute (projected) gradient element
  std::uint8_t reserved_98[0x18];
  double iteration;                    // +0xb0 current iteration number
  std::uint8_t reserved_b8[0xf0];
  double* objective_slot;              // +0x1a8 the callbacks store their objective here
};
static_assert(offsetof(OptimizerCounters, evaluations) == 0x18);
static_assert(offsetof(OptimizerCounters, max_abs_gradient) == 0x90);
static_assert(offsetof(OptimizerCounters, iteration) == 0xb0);
static_assert(offsetof(OptimizerCounters, objective_slot) == 0x1a8);

struct OptimizerHessian {
  std::uint8_t reserved_00[0x18];
  double* packed;                      // +0x18 Hessian, lower triangle by rows: (i, j<=i) at i(i+1)/2 + j
};
static_assert(offsetof(OptimizerHessian, packed) == 0x18);

struct OptimizerState {
  std::uint8_t reserved_00[0x68];
  OptimizerPoint* point;               // +0x68
  std::uint8_t reserved_70[0x08];
  std::int32_t* no_iterations_word;    // +0x78 -> 1 when the run did no iteration by request
  std::uint8_t reserved_80[0x08];
  OptimizerCriterion* criterion;       // +0x88
  OptimizerCounters* counters;         // +0x90
  std::uint8_t reserved_98[0x08];
  OptimizerHessian* hessian;           // +0xa0
};
static_assert(offsetof(OptimizerState, point) == 0x68);
static_assert(offsetof(OptimizerState, no_iterations_word) == 0x78);
static_assert(offsetof(OptimizerState, criterion) == 0x88);
static_assert(offsetof(OptimizerState, counters) == 0x90);
static_assert(offsetof(OptimizerState, hessian) == 0xa0);

// The module's per-iteration report, called once per iteration (iteration 0 included).
using BridgeIterationCallback = int (*)(BridgeSession* session);

// Embedded in the module's procedure state; its address is the first argument of every
// library operation and the only argument of every callback.
struct BridgeSession {
  BridgeCallbacks* callbacks;          // +0x00 filled by the library at entry
  void* library_context;               // +0x08 the library's own context
  std::uint8_t reserved_10[0x08];
  BridgeOutputHolder* output_holder;   // +0x18
  OptimizerProblem* problem;           // +0x20 the current problem
  std::uint8_t reserved_28[0x08];
  void* library_handle;                // +0x30 set by the host loader
  std::uint8_t reserved_38[0x10];
  OptimizerState* state;               // +0x48
  std::uint8_t reserved_50[0x10];
  BridgeMethods* methods;              // +0x60
  std::uint8_t reserved_68[0x30];
  BridgeIterationCallback iteration_report;  // +0x98 set by the module, or null
};
static_assert(offsetof(BridgeSession, output_holder) == 0x18);
static_assert(offsetof(BridgeSession, problem) == 0x20);
static_assert(offsetof(BridgeSession, library_handle) == 0x30);
static_assert(offsetof(BridgeSession, state) == 0x48);
static_assert(offsetof(BridgeSession, methods) == 0x60);
static_assert(offsetof(BridgeSession, iteration_report) == 0x98);
static_assert(sizeof(BridgeSession) == 0xa0);

// The library's entry routine (exported as "bridge_entry"): fills the session's pointers and
// returns 0; `scratch` is a word the library may write and the caller never reads.
using BridgeEntryRoutine = int (*)(BridgeSession* session, void* scratch);

// Return codes of a run below zero; the module shows message 361 - code of its catalog.
enum BridgeRunCode : std::int32_t {
  kRunConverged = 0,
  kRunIterationLimit = -1,
  kRunFunctionLimit = -2,
  kRunTimeLimit = -3,
  kRunLineSearchFailed = -4,
  kRunTrustRegionFailed = -5,
  kRunNoProgress = -6,
  kRunStartFailed = -7,
  kRunSingularHessian = -8,
  kRunFinalEvaluationFailed = -9,
  kRunInvalidProblem = -10,
  kRunOutOfMemory = -11,  // the library's memory ran out: the module ends the step as out of memory
};

// Optional log sink of the library (exported as "bridge_set_log_writer"): receives the notes
// about accepted options without effect, refused settings and moved starting values.
// severity: 0 note, 1 warning, 2 error. Without a writer the notes go to standard error.
using BridgeLogWriter = void (*)(void* context, int severity, const char* text);
using BridgeSetLogWriterRoutine = void (*)(BridgeLogWriter writer, void* context);
