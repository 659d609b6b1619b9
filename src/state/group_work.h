// GroupWork: what the BY groups of a step work with. The first block lives for the whole
// step (made by init_proc_state or at its first use, released by the clean-up); the BY-group
// set-up resets or recomputes the rest for every group, and the data pass, the equations and
// the fit fill it in.
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"
#include "qor/abi/optimizer_bridge.h"
#include "state/levelization_context.h"
#include "state/step_kinds.h"
#include "state/step_records.h"

struct CovParameterLayout;
struct StatementWork;
namespace qor::abi {
struct MatrixContext;
struct MatrixObject;
}

// Seconds spent in each phase of the step, added up over the BY groups; the Timing table of
// PERFORMANCE shows them. Each phase adds its own time only when PERFORMANCE is given.
struct PhaseTimes {
  double parse;                      // reading the statements
  double setup;                      // BY-group set-up
  double data_pass;                  // data pass
  double starting_values;            // starting-value computation
  double fit;                        // fit driver
  double final_solve;                // final solve (not shown)
  double hypotheses;                 // preparation of the hypotheses after the solve
  double output_data;                // OUTPUT data set writer
  double tables;                     // result tables
  double total;                      // the whole step, set after the BY-group loop
};

// What the BY group's set-up made of one RANDOM statement, or of the REPEATED statement: its
// part of the covariance-parameter layout. Cleared at the start of every group's set-up.
struct GroupTerm {
  std::int32_t block_order;        // t: columns of one subject-and-group block (REPEATED: the
                                   // order of the R blocks)
  std::int32_t group_count;        // 1 without GROUP=
  std::int32_t subject_count;      // 1 without SUBJECT=
  std::int32_t column_count;       // t x groups x subjects (RANDOM)
  std::int32_t params_per_group;   // covariance parameters of one group
  std::int32_t param_total;        // params_per_group x groups
  double* values;                  // the term's first value in the current parameter vector
  const char* const* param_names;  // one NUL-terminated name per position of a group
};

// The step's designs as the BY groups work on them. The statement readers build them (the
// step's options keep read-only views for the readers that follow); every group's set-up
// levelizes them again, writing their level tables, column offsets and counts, and the data
// pass, the fit and the tables read those through these pointers. A null design: none asked.
struct GroupDesigns {
  DesignDescription* fixed;     // from the MODEL statement
  DesignDescription* random;    // the effects of every RANDOM statement
  DesignDescription* repeated;  // the REPEATED effect
  DesignDescription* subject;   // the distinct SUBJECT= effects
  DesignDescription* group;     // the distinct GROUP= effects
};

// Slots per variable of GroupWork::simple_sums: during the data pass the sum and sum of
// squares of the values less the first one, the minimum, the maximum and that first value.
inline constexpr std::int32_t kSimpleSumSlots = 5;

struct GroupWork {
  // --- Held for the whole step ------------------------------------------------------------
  HostExtension* matrix_extension;   // "zqesm", released only by the clean-up
  OutputSession* output_session;     // binding to the table system, released only by the clean-up
  std::uint8_t bridge_loaded;        // the optimization library is loaded
  std::uint8_t iter_history_open;    // an IterHistory table is open
  std::uint8_t parm_search_open;     // a ParmSearch table is defined and not yet ended
  BridgeSession bridge;              // the block shared with the optimization library
  LevelizationContext levelization;  // data-set access, variable references, the design at work
  GroupDesigns designs;              // the designs every BY group levelizes (statement readers)
  DerivativeBuffers* derivative_buffers;  // gradient and average-information matrix
  ParameterBlock* parameter_block;   // the optimizer's view of the covariance parameters
  RowWorkspace* row_workspace;       // per-record design-row buffers
  SpillFiles* spill_files;           // the two utility files of the data pass
  std::int32_t* carry_over;          // two int32 kept from one BY group to the next
  double* response_scratch;          // one double per response variable
  double* simple_sums;               // simple-statistics accumulators of the data pass,
                                     // kSimpleSumSlots per variable: {mean, standard deviation,
                                     // minimum, maximum, -} once the pass ends
  void* solution_writer;             // the BLUP= data set's row block, made at its first row
  void* output_writer;               // the OUTPUT data set's handle and row block, made at its first call
  DesignDescription* slice_design;   // the LSMEANS SLICE= effects, made at their first use and
                                     // levelized for every BY group
  PhaseTimes phase_times;            // seconds per phase, over the BY groups (PERFORMANCE)

  // --- Fit settings: the statement readers set them, the set-up and the fit adjust them -----
  ModelKind model_kind;              // the random parts (kFixedOnly also when the set-up finds
                                     // no covariance parameter beyond the residual)
  std::uint8_t noprofile;            // NOPROFILE; also forced by the statement readers, by a
                                     // set-up that holds every parameter and during EM-REML
  std::uint8_t dud;                  // DUD (on during EM-REML)
  std::uint8_t no_analytic_hessian;  // HESSFIDI, or a structure without an analytic Hessian
  std::int32_t technique;            // NLOPTIONS TECHNIQUE= code (default -1), then the one run

  // --- The BY group's memory and matrices --------------------------------------------------
  HostAllocator* group_pool;         // the current BY group's memory pool
  qor::abi::MatrixContext* matrix_context;  // the matrix extension's context of the group
  qor::abi::MatrixObject* mme_matrix;  // C, the mixed-model equations
  qor::abi::MatrixObject* xx_matrix;   // X'X
  qor::abi::MatrixObject* zz_matrix;   // Z'Z
  qor::abi::MatrixObject* a_inverse;   // inverse relationship matrix of a pedigree
  PedigreeTable pedigree;              // the pedigree's animal table behind a_inverse
  CovParameterLayout* cov_layout;    // the covariance-parameter layout (set-up)
  GroupTerm* random_terms;           // one per RANDOM statement, in the statements' order
                                     // (made at the first set-up, for the whole step)
  GroupTerm repeated_term;           // the REPEATED statement's (zero without one)
  qor::abi::MatrixObject** g_block_objects;  // one G block per (term, group), layout order
  qor::abi::MatrixObject** r_block_objects;  // one R block per REPEATED group
  std::int32_t* repeated_record_counts;      // records per (subject, group), subject-major
  std::uint8_t repeated_levels_checked;      // the duplicate-level check has run
  double* rhs;                       // right-hand side of the equations
  double* rhs_rounding;              // per equation, the rounding of rhs's sums (REPEATED models,
                                     // whose R^-1 y terms are rounded products; null otherwise)
  double* shift_coefficients;        // c (p entries): the builds sum the response less X c, the
                                     // fit of the fixed columns by least squares (mme/response_shift.h),
                                     // so that no fixed effect that carries the response costs y'Py
                                     // its digits; null or 0 entries without a shift
  std::int32_t shift_columns;        // the leading fixed columns whose coefficient may be nonzero:
                                     // each one's solution takes its coefficient back. 0: no
                                     // shift, and the response is summed as it is
  std::uint8_t* aliased_columns;     // p flags, 1 for the fixed columns the least-squares shift took
                                     // as aliased, which every factorization then drops; null
                                     // without that fit (X'X's factorization decides)
  double* shifted_rhs;               // rhs of the response less X c from the builds without the
                                     // REPEATED structure: what their solves take
  double shifted_y_rinv_y;           // y'R^-1y of the response less X c
  std::uint8_t shifted_sums;         // the last build summed shifted_rhs and shifted_y_rinv_y
  double* shift_column;              // C c over the fixed columns, from the last REPEATED build (REPEATED
                                     // models; null otherwise): what the shift adds to rhs
  std::uint8_t shift_pending;        // rhs and y'R^-1y are of the shifted response: the solve
                                     // that follows restores them and the fixed-effect solutions
  double* covparm_work;              // covariance parameters during the fit
  std::uint8_t* hold_flags;          // one byte per covariance parameter, 1 = held
  InferenceWork* inference_work;     // the group's inference record
  EstimabilityBasis* estimability_basis;  // basis of the estimable functions
  double* lsmeans_averages;          // per fixed effect: mean over the used observations of the
                                     // sum of its columns (the data pass, with LSMEANS)
  double* random_column_scales;      // per column of each RANDOM term's G block, term by term and
                                     // group by group: the mean of w z^2 over the usable rows whose
                                     // z is not 0, its subjects pooled (1 without such rows); the
                                     // data pass, null without RANDOM columns
  StatementWork* statement_work;     // the LSMEANS, ESTIMATE and CONTRAST work of the group

  // --- Sizes of the group's equations and parameters ---------------------------------------
  std::int32_t p;                    // fixed-effect columns
  std::int32_t q;                    // random-effect columns
  std::int32_t pq;                   // p + q
  std::int32_t order_c;              // order of the mixed-model equations
  std::int32_t fixed_columns;        // columns of the fixed design
  std::int32_t random_columns_per_subject;
  std::int32_t subjects;             // number of subjects
  std::int32_t max_row_length;       // most entries of one usable record (L_max)
  std::int32_t param_count;          // covariance parameters
  std::int32_t optimized_param_count;  // covariance parameters the optimizer works on
  std::int32_t random_param_count;   // covariance parameters of the RANDOM statements
  std::int32_t repeated_param_count; // covariance parameters of the REPEATED statement
  std::int32_t residual_param_index; // index of the residual variance among the parameters
  std::int32_t held_count;           // covariance parameters held
  std::uint8_t residual_scale;       // the residual variance scales R
  std::int32_t usable_count;         // usable observations of the data pass
  std::int32_t rank_g;               // sum of the ranks of the G blocks
  std::int32_t rank_r;               // sum of the ranks of the R blocks: the usable observations
                                     // (R = sigma^2 I) until a REPEATED build sums its blocks
  std::int32_t first_rank_c;         // rank of C from its first solve
  std::int64_t spill_records;        // records of the usable-observation file
  std::int32_t solve_counters[2];    // iterative-solve counters
  std::int32_t last_printed_solver_iteration;  // BLUP solver row last written
  double solver_criterion;           // BLUP solver: criterion of the current iteration

  // --- Labels and texts of the group's tables -----------------------------------------------
  std::int32_t* class_arrays[7];     // per-CLASS-variable arrays of the set-up
  double* class_raw_values;          // raw value per CLASS variable of the last label
  std::int32_t label_widths[8];      // label-column widths of the result tables
  char* text_buffers[6];             // label, value, name, convergence texts
  std::int32_t text_capacity;        // capacity of each text buffer
  std::int32_t value_buffer_length;  // length of the CLASS-value buffer
  std::int32_t covparm_name_width;   // longest covariance-parameter name, at least 8
  std::int32_t coef_table_number;    // Coef tables written so far (E options)
  // Constructed effects: one text slot per piece of the fixed design after the CLASS values.
  char* constructed_text;            // the constructed-effect text area (inside the value buffer)
  std::int32_t* piece_widths[3];     // per piece: widest label; width used by fixed, by random effects
};

// Parameter k of the covariance-parameter vector is held (PARMS HOLD=, or by the fit).
inline bool is_held(const GroupWork& work, std::int32_t k) {
  return work.hold_flags != nullptr && work.hold_flags[k] != 0;
}
