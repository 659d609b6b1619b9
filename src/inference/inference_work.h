// The per-BY-group inference work (effect DF, DDF= values, residual DF bound, pivot-status
// string) and the start of every table's InferenceRecord from the fit. Called by the
// procedure main after the data pass and by each result-table writer.
#pragma once

#include "inference/inference_record.h"

struct GroupResults;
struct GroupWork;
struct StepOptions;

// Creates the BY group's InferenceWork from its pool and hangs it on the group's work. Ends
// the step with status 1016 when memory runs out. Returns 0.
int alloc_inference_work(const StepOptions& options, GroupWork& work);

// Spreads the MODEL DDF= values over the fixed effects: value i belongs to effect skip + i
// (skip 1 with an Intercept); missing values and values past the last effect are ignored.
// out (effects doubles) is set missing first.
void assign_ddf_values(const double* values, int value_count, int effects, int skip,
                       double* out);

// Sets the residual DF bound of the group (no effect without work).
void set_ddf_bound(InferenceWork* work, double bound);

// The DF of fixed effect `effect`: its DDF= value or the residual bound; missing without work.
double effect_df(const InferenceWork* work, std::int32_t effect);

// Zeroes the record and fills it from the fit: the equations, p coefficients, the
// solution, the pivot-status string, SINGRES as tolerance, two-sided, DF from the record.
int init_inference_record(const StepOptions& options, const GroupWork& work, const GroupResults& results,
                          InferenceRecord* record);
