// ProcState: the one record of a procedure step. The procedure main keeps it in its frame,
// zero-filled; init_proc_state and the statement readers set the initial values; every
// subsystem receives it by pointer. Fields are grouped: status and flags, counts and
// options, fit results and tolerances, per-group arrays and matrix objects, records.
#pragma once

#include <cstdint>
#include <type_traits>

#include "entry/step_records.h"
#include "estimate/fixed_fit_sums.h"
#include "mme/response_sums.h"
#include "levelize/levelization_context.h"
#include "qor/abi/host_interface.h"

struct CovParameterLayout;
namespace qor::abi {
struct MatrixObject;
}

// Sums of the data pass and the fit of one BY group.
struct FitSums {
  double b_rhs;               // b'rhs
  double minus2_loglik;       // -2 (restricted) log likelihood
  double logdet_c;            // log-determinant of C
  double logdet_g;            // log-determinant of G
  double logdet_r;            // log-determinant of R
  double sum_log_weights;     // sum of log weights (0 without WEIGHT)
  double y_p_y;               // y'Py
  double y_rinv_y;            // y'R^-1 y
  double sum_responses;       // data-pass sum of responses
  double sum_weights;         // data-pass sum of weights
  FixedFitSums anova;         // fixed-effects fit of a model without RANDOM and REPEATED
};

struct ProcState {
  // --- Status and flags ---------------------------------------------------------------
  std::int32_t step_status;          // highest status raised in the step (only ever raised)
  std::uint32_t not_built_warned;    // bit per NotBuilt (scaffolding.h) whose warning was given
  std::uint8_t model_cl;             // MODEL CL (or ALPHA= other than -1)
  std::uint8_t random_cl;            // some RANDOM statement has CL or ALPHA=
  std::uint8_t cleaned_up;           // the clean-up has run
  std::uint8_t dud;                  // DUD
  std::uint8_t has_constructed_effects;     // constructed effects in the fixed or random part
  std::uint8_t fixed_constructed_effects;   // a fixed effect contains a constructed effect
  std::uint8_t random_constructed_effects;  // a RANDOM effect contains a constructed effect
  std::uint8_t no_analytic_hessian;  // HESSFIDI
  std::uint8_t itdetails;            // ITDETAILS
  std::uint8_t iter_history_open;    // an IterHistory table is open
  std::uint8_t nofullz;              // NOFULLZ on some RANDOM statement
  std::uint8_t noitprint;            // NOITPRINT
  std::uint8_t nlprint;              // NLPRINT
  std::uint8_t noprint;              // NOPRINT
  std::uint8_t noinfo;               // NOINFO
  std::uint8_t variances_positive;   // every variance component of the fit is positive
  std::uint8_t no_class_in_fixed_effects;  // no fixed effect contains a CLASS variable
  std::uint8_t lognote;              // LOGNOTE / UPDATE
  std::uint8_t ranks;                // RANKS
  std::uint8_t* hold_flags;          // per group: one byte per covariance parameter, 1 = held
  std::uint8_t residual_scale;       // per group: the residual variance scales R
  std::uint8_t noiter;               // NOITER
  std::uint8_t nofit;                // NOFIT
  std::uint8_t noprofile;            // NOPROFILE (also forced, see the statement readers)
  std::uint8_t nobound;              // PARMS NOBOUND
  std::uint8_t weight_given;         // a WEIGHT statement names a variable
  std::uint8_t bridge_loaded;        // the optimization library is loaded
  std::uint8_t has_un_type;          // some RANDOM or REPEATED TYPE=UN

  // --- Counts, codes and options ------------------------------------------------------
  std::int32_t id_count;             // ID variables
  std::int32_t method;               // METHOD=: 1 REML, 3 EMREML (default 1)
  std::int32_t class_count;          // CLASS variables
  std::int32_t convergence_status;   // per group: 0 converged, 1 not
  std::int32_t ddfm;                 // DDFM=: 2 RESIDUAL, 3 NONE; -1 until resolved
  std::int32_t convergence_text_length;  // per group
  std::int32_t ic;                   // IC=: 1 NONE, 2 PQ, 3 Q (default 3)
  std::int32_t fixed_name_width;     // longest effect name of the fixed design
  std::int32_t label_widths[8];      // per group: label-column widths of the result tables
  std::int32_t namelen;              // NAMELEN= (20 to 200, default 20)
  std::int32_t model_kind;           // 0 fixed only, 2 RANDOM, 3 REPEATED, 4 both
  std::int32_t* class_arrays[7];     // per group: per-CLASS-variable arrays of the set-up
  std::int32_t held_count;           // per group: covariance parameters held
  std::int32_t bound_count;          // per group: covariance parameters on a bound
  std::int32_t ddf_count;            // MODEL DDF= values
  std::int32_t noint;                // NOINT
  std::int32_t lowerb_count;         // PARMS LOWERB= values
  std::int32_t technique;            // NLOPTIONS TECHNIQUE= code (default -1)
  std::int32_t truncate;             // CLASS TRUNCATE: -1 none, 0 no length, n length
  std::int32_t order;                // ORDER=: 1 DATA, 2 FORMATTED, 3 FREQ, 4 INTERNAL
  std::int32_t random_effect_count;  // RANDOM effects over all RANDOM statements
  std::int32_t carry_second;         // second value of the carry-over record
  std::int32_t subject_count;        // distinct SUBJECT= effects
  std::int32_t subject_given;        // SUBJECT= effects given
  std::int32_t group_count;          // distinct GROUP= effects
  std::int32_t group_given;          // GROUP= effects given
  std::int32_t random_statement_count;
  std::int32_t test_statement_count;
  std::int32_t upperb_count;         // PARMS UPPERB= values
  std::int32_t residual_param_index; // per group
  std::int32_t noclprint;            // NOCLPRINT: 2147483647 absent, 0 alone, n given
  std::int32_t maxclprint;           // MAXCLPRINT= (default 20)
  std::int32_t iteration_limit;      // -1, then the optimizer's limit
  std::int32_t max_row_length;       // per group: most entries of one usable record (L_max)
  std::int32_t p;                    // per group: fixed-effect columns
  std::int32_t q;                    // per group: random-effect columns
  std::int32_t random_columns_per_subject;  // per group
  std::int32_t pq;                   // per group: p + q
  std::int32_t fixed_columns;        // per group: columns of the fixed design
  std::int32_t optimized_param_count;  // per group
  std::int32_t random_param_count;   // per group
  std::int32_t repeated_param_count; // per group
  std::int32_t subjects;             // per group: number of subjects
  std::int32_t param_count;          // per group: covariance parameters
  std::uint8_t blup;                 // BLUP
  void* blup_data_set;               // BLUP= output data set
  std::int32_t blup_method;          // 1 DIRECT, 2 IOC, 3 IOD (2 with BLUP, 0 without)
  std::int32_t blup_maxiter;         // negative: p + q + 2 (-1 with BLUP, 0 without)
  std::int32_t blup_itprint;         // 10 with BLUP, 0 without
  std::int32_t solve_counters[2];    // per group: iterative-solve counters
  double blup_tol;                   // 1.053671212772351e-08 with BLUP, 0 without

  // --- Fit results and tolerances -----------------------------------------------------
  std::int32_t order_c;              // per group: order of the mixed-model equations
  std::int32_t rank_c;               // per group: rank of C
  std::int32_t rank_g;               // per group: sum of the ranks of the G blocks
  std::int32_t usable_or_rank_r;     // per group: usable observations, later rank of R
  std::int32_t rank_x;               // per group: rank of X
  double em_absfconv;                // EMREML ABSFCONV=
  double em_fconv;                   // EMREML FCONV=
  double em_absxconv;                // EMREML ABSXCONV=
  double em_xconv;                   // EMREML XCONV= (default 1e-06)
  std::int32_t em_maxiter;           // EMREML MAXITER= (default 200)
  FitSums fit_sums;                  // per group
  std::int64_t obs_read;             // per group: observations read
  std::int64_t obs_used;             // per group: observations used
  std::int64_t spill_records;        // per group: records of the usable-observation file
  ResponseSums response_sums;        // per group: data-pass sums of the response
  std::int32_t first_rank_c;         // per group: rank of C from its first solve
  std::int32_t covparm_name_width;   // per group: longest covariance-parameter name, at least 8
  std::int32_t last_printed_solver_iteration;  // per group: BLUP solver row last written
  double solver_criterion;           // BLUP solver: criterion of the current iteration
  double* class_raw_values;          // per group: raw value per CLASS variable of the last label
  double alpha;                      // MODEL ALPHA= (default 0.05)
  double residual_variance;          // per group (missing when there is none)
  double zero_tolerance;             // 1e-13
  double singular;                   // SINGULAR= (default 1.110223024625157e-12)
  double singchol;                   // SINGCHOL= (default 1.110223024625157e-10)
  double singres;                    // SINGRES= (default 1.110223024625157e-12)
  double statement_singular;         // CONTRAST/ESTIMATE/LSMEANS default SINGULAR= (1e-4)
  double zeta;                       // MODEL ZETA= (default 1e-08)
  std::int32_t coef_table_number;    // per group: Coef tables written so far (E options)

  // --- Per-group arrays and matrix objects --------------------------------------------
  double* solution;                  // [b; u], p + q
  double* random_solution;           // u inside the solution
  double* c_inverse_diagonal;        // diagonal of C^-1
  double* ddf_values;                // MODEL DDF= values
  double* lowerb_values;             // PARMS LOWERB= values
  HostExtension* matrix_extension;   // "zqesm", released only by the clean-up
  MatrixContext* matrix_context;     // per group
  MatrixObject* mme_matrix;          // C
  MatrixObject* xx_matrix;           // X'X
  MatrixObject* zz_matrix;           // Z'Z
  MatrixObject* a_inverse;           // pedigree inverse (never requested)
  CovParameterLayout* cov_layout;    // per group: the covariance-parameter layout (set-up)
  qor::abi::MatrixObject** g_block_objects;  // per group: one G block per (term, group), layout order
  qor::abi::MatrixObject** r_block_objects;  // per group: one R block per REPEATED group
  std::int32_t* repeated_record_counts;      // per group: records per (subject, group), subject-major
  std::uint8_t repeated_levels_checked;      // per group: the duplicate-level check has run
  double* rhs;                       // right-hand side
  double* covparm_values;            // covariance parameters printed by CovParms
  double* covparm_work;              // covariance parameters during the fit
  double* upperb_values;             // PARMS UPPERB= values
  double* response_scratch;          // one double per response variable
  std::int32_t input_variable_count; // variables of the input data set (OUTPUT copies)
  std::int32_t by_count;             // BY variables
  std::uint32_t* by_variables;       // BY variable numbers
  std::uint32_t* id_variables;       // ID variable numbers
  char* text_buffers[6];             // per group: label, value, name, convergence texts
  std::int32_t text_capacity;        // per group
  std::int32_t value_buffer_length;  // per group

  // --- Records ------------------------------------------------------------------------
  void* input_data_set;              // released only by the clean-up
  HostAllocator* group_pool;         // the current BY group's memory pool
  DerivativeBuffers* derivative_buffers;
  std::int32_t* carry_over;          // two int32 kept from one BY group to the next
  InferenceWork* inference_work;     // per group
  PrintOptions* print_options;
  ParameterBlock* parameter_block;
  RowWorkspace* row_workspace;
  OutputSession* output_session;     // released only by the clean-up
  LsmeansSet* lsmeans;
  EstimateStatementList* contrasts;
  EstimateStatementList* estimates;
  RandomStatement* random_statements;
  RepeatedStatement* repeated_statement;
  TestStatement* tests;
  PedigreeRequest* pedigree;
  SpillFiles* spill_files;
  ParmsSpec* parms;
  BridgeSession bridge;              // embedded
  LevelizationContext levelization;  // embedded
  DesignDescription* fixed_design;   // from the MODEL statement
  DesignDescription* random_design;
  DesignDescription* repeated_design;
  DesignDescription* subject_design;
  DesignDescription* group_design;
  EstimabilityBasis* estimability_basis;  // per group
  double* covparm_covariance;        // per group
  OutputRequest* output_request;
  double* simple_sums;
  PerformanceRecord* performance;
  StatementSummary* summary;
  char* statement_name;              // first letters of the current statement's name
  void* solution_writer;             // the BLUP= data set's row block, made at its first row

  // --- Statement readers --------------------------------------------------------------
  std::int32_t response_count;       // MODEL responses
  std::int32_t weight_variable;      // WEIGHT variable number (0 without WEIGHT)
  std::int32_t* response_variables;  // MODEL response variable numbers
  std::int32_t default_reference;    // CLASS / REF=: -1 FIRST, -2 LAST, -3 text; 0 none
  ClassReference* class_references;  // per CLASS variable, null without REF=
};

// The record is zero-filled by memset and never copied: keep it plain.
static_assert(std::is_trivially_copyable_v<ProcState> && std::is_standard_layout_v<ProcState>);

// Stores the value every option field takes when its option is absent. The statement
// readers call it before they read the statements.
void set_option_defaults(ProcState* state);

// Parameter k of the covariance-parameter vector is held (PARMS HOLD=, or by the fit).
inline bool is_held(const ProcState& state, std::int32_t k) {
  return state.hold_flags != nullptr && state.hold_flags[k] != 0;
}
inline bool is_held(const ProcState* state, std::int32_t k) { return is_held(*state, k); }
