// The parts of the constructed-effect set-up of one BY group: passes over the group's rows,
// the percentile spool, the spline knots and the LAG tables.
#pragma once

#include <cstdint>
#include <functional>

#include "design/design_description.h"
#include "state/levelization_context.h"

inline constexpr std::int32_t kSetupFailedKnots = 3;
inline constexpr std::int32_t kSetupFailedMoments = 4;
inline constexpr std::int32_t kSetupFailedLag = 5;

// What one pass over the BY group hands a row to: the row's exclusion flags and, when they
// were asked for, its weight and frequency (1 when the design has none).
struct SetupRow {
  std::int32_t flags;
  double weight;
  double frequency;
  const double* responses;
};

// Reads every row of the BY group through the context's reader and levelize_row: with the
// responses, weight and frequency when `with_responses` (else none of them).
void for_each_setup_row(LevelizationContext* context, bool with_responses,
                        const std::function<void(const SetupRow&)>& take);

// A block of `count` T from the BY group's pool (zero-filled; never null).
void* setup_alloc(LevelizationContext* context, std::int64_t bytes);
template <typename T>
T* setup_array(LevelizationContext* context, std::int64_t count) {
  return static_cast<T*>(setup_alloc(context, static_cast<std::int64_t>(sizeof(T)) * (count > 0 ? count : 1)));
}

// The spooled and sorted values of the spline variables with percentile knots.
struct PercentileSpool {
  std::int32_t count;           // spooled variables
  std::int32_t* variables;      // their continuous positions
  std::int32_t* slot_of;        // per continuous position: its slot, -1 when not spooled
  void** value_files;
  void** sorted_files;
  double observations;
  double frequency_sum;         // 0 without a frequency variable
  std::uint8_t with_frequency;  // records hold the value and its frequency
};

// Spools and sorts the values of every percentile spline variable. 0 done (also with nothing
// to spool), 1 no observation was taken (the spool is then released). A failing utility file
// or sort ends the step with status 1020.
int spool_percentile_values(LevelizationContext* context, PercentileSpool* spool);
// Deletes the spool's files and frees its arrays.
void release_percentile_spool(PercentileSpool* spool);
// The m percentile knots of continuous variable v from its sorted values, in one forward scan.
void percentile_knots(const PercentileSpool& spool, std::int32_t v, std::int32_t m, const SplineSettings& settings,
                      double* knots);

// Knots, columns per variable and work vectors of a SPLINE piece (B-spline or truncated-power
// basis). 0 done; 1 refused after a message (the design's worst severity raised to 112).
int compute_spline_knots(ConstructedEffect* piece, DesignDescription* design, LevelizationContext* context,
                         const PercentileSpool& spool);

// The grouping pass of the LAG pieces that group through a tree.
void group_lag_pieces(LevelizationContext* context);
// The groups table and lag table of one LAG piece. 0 done; kSetupFailedLag after a message.
int build_lag_tables(LevelizationContext* context, ConstructedEffect* piece);
