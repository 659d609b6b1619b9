// The LS-means writer's shared work: one record per call of process_lsmeans that the LSMeans,
// Diffs and Slices tables of every LSMEANS statement use (the inference record whose result
// fields the tables' columns read, the CLASS-value widths, the second-level buffers of the
// Diffs tables and the widened LS-means rows of the current effect). It holds the parts of the
// step it reads: the options, the BY group's work and results, and the step status the Slices
// tables raise.
#pragma once

#include <cstdint>
#include <vector>

#include "inference/inference_record.h"
#include "inference/statement_work.h"

struct GroupResults;
struct GroupWork;
struct StepOptions;
struct StepStatus;

struct LsmeansStatement;
struct ModelEffect;
struct OutputSession;

struct LsmeansWriter {
  LsmeansWriter(const StepOptions& step_options, GroupWork& group_work, const GroupResults& group_results,
                StepStatus& step_status)
      : options(step_options), work(group_work), results(group_results), status(step_status) {}

  const StepOptions& options;
  GroupWork& work;
  const GroupResults& results;
  StepStatus& status;
  OutputSession* session = nullptr;
  InferenceRecord record{};
  double scale = 0;                   // residual variance when the equations are scaled, else missing
  std::int64_t p = 0, pq = 0;
  std::int32_t slot_width = 0;        // CLASS value slot of the label workspace
  std::vector<std::int32_t> ls_widths;    // per CLASS variable: its width when some LS-means effect has it
  std::vector<std::int32_t> diff_widths;  // the same for effects of statements with DIFF
  std::vector<std::int32_t> piece_widths;       // per piece of the fixed design: its fixed-part width when
  std::vector<std::int32_t> piece_diff_widths;  // some LS-means (DIFF) effect has it, else 0
  std::int32_t effect_width = 0;      // Effect column: the longest effect name so far
  std::int32_t max_cov = 0, max_corr = 0;
  std::vector<double> cov_cells, corr_cells;
  std::vector<double> covariance;     // packed covariance of one effect's LS-means
  bool any_anom = false;              // some statement has DIFF=ANOM
  bool mixed_sides = false;           // some differences are one-sided and some are not
  // Second level of a difference: CLASS texts (second_slot characters per variable) and raw values.
  std::int32_t second_slot = 0;
  std::vector<char> second_values;
  std::vector<double> second_raw;
  std::vector<char> second_pieces;    // the pieces' texts of the second level (slot max(w_c, 3))
  char tails[5] = {' ', ' ', ' ', ' ', ' '};
  char anom_cell[3] = {' ', ' ', ' '};
  // The current effect's LS-means rows over p + q columns, and a row of work.
  std::vector<double> wide_rows;
  std::vector<double> row;
  // Record cells.
  std::vector<double> estimate_cell, variance_cell, sweep;
};

// Prepares the record for rows of `rows` L rows (cells and sweep work sized for them).
void size_record_cells(LsmeansWriter& w, std::int32_t rows);

// Statistics of the record's current L rows (t or z with the DF given, else F), or missing
// results for a row that is not estimable; the missing-residual-variance rule applied.
void compute_lsmeans_row(LsmeansWriter& w, bool not_estimable);

// Per piece of the fixed design: 1 when the effect has it and some fixed effect uses it.
std::vector<std::int8_t> piece_print_flags(const GroupWork& work,
                                           const ModelEffect& effect);

// The DF of the statement (its DF= value) or else of the effect.
double lsmeans_df(const LsmeansWriter& w, const LsmeansStatement& s, std::int32_t design_index);

// The Diffs table of one effect of a statement with DIFF.
void write_lsmeans_differences(LsmeansWriter& w, const LsmeansStatement& s, const LsmeansStatementWork& sw,
                               const LsmeansEffectWork& e, const ModelEffect& effect, const char* name);

// Slices of a statement with SLICE= effects: the set-up over all statements (their levels,
// the widths), then each statement's tables after its LSMeans and Diffs tables.
struct SliceDesign;
SliceDesign* prepare_slices(LsmeansWriter& w);
void write_statement_slices(LsmeansWriter& w, SliceDesign* slices, std::int32_t statement);
void release_slices(SliceDesign* slices);

// Formats catalog-856 message `id` with one (length, text) argument into `out`; returns
// its length (0 when the message cannot be formatted).
std::int32_t format_name_message(std::vector<char>* out, std::int32_t id, const char* name);

// Sets the heading of the current table to message `id` formatted with the given names.
void set_table_heading(OutputSession* session, std::int32_t id, const char* first, const char* second = nullptr);
