// The PARMS grid: points from the statement's value lists (an odometer, last parameter fastest)
// or from the PARMSDATA= records, the screen of each point (UN blocks, residual, bounds), the
// evaluation of the valid ones and the choice of the best (ties keep the earlier point).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mme/cov_parameter_layout.h"

struct FitContext;
struct FitContext;

// Grids larger than this are announced with their size before they run.
inline constexpr std::uint64_t kLargeGridPoints = 1000000;

// Advances the odometer from parameter i downwards: 1 when a new point was formed, 0 after the
// last point. `positions` and `ends` index `list`; parameter b's values are list[ends[b-1] ..
// ends[b]) (parameter 0 from 0).
int next_grid_point(std::int32_t i, double* values, std::int32_t* positions,
                    const std::int32_t* ends, const double* list);

// The value lists of the PARMS statement as the odometer walks them.
class ValueListGrid {
 public:
  // `ends` holds, per parameter, the position just past its last value; with `one_value_each`
  // every parameter has one value and `ends` may be null.
  ValueListGrid(const double* list, const std::int32_t* ends, std::int32_t count, bool one_value_each);

  // 0 when ready; else the 1-based number of the first parameter whose list is empty.
  std::int32_t empty_parameter() const { return empty_parameter_; }
  // Number of points, saturated at UINT64_MAX.
  std::uint64_t point_count() const;
  // The current point into `point` (count values); false once every point was visited.
  bool current(double* point) const;
  void advance();

 private:
  const double* list_;
  std::vector<std::int32_t> ends_;
  std::vector<std::int32_t> positions_;
  std::vector<double> values_;
  std::int32_t empty_parameter_ = 0;
  bool done_ = false;
};

// Why a point was not evaluated.
enum class GridPointStatus : std::uint8_t {
  valid,
  missing_value,      // a parameter is missing
  not_positive_definite,  // a UN block
  residual_too_small,     // the residual parameter below SINGRES
  out_of_bounds,
};

struct GridScreenSettings {
  const double* lower = nullptr;   // per covariance parameter; null: unbounded
  const double* upper = nullptr;
  double singres = 1.110223024625157e-12;
  double bound_tolerance = 1e-13;
  bool blup = false;
  // Per covariance parameter, 1 where its bounds hold for its value over the residual variance
  // (a profiled fit's variances and covariances): the value given is compared with the bound
  // times the point's own residual variance. Null: the bounds hold for the values as given.
  const std::uint8_t* over_residual = nullptr;
};

// What made a point invalid: the parameter (0-based) that is missing, below the residual
// tolerance or outside its bounds, or the first parameter of the UN block that is not positive
// definite; -1 when the point is valid or its evaluation failed.
struct GridPointFault {
  GridPointStatus status = GridPointStatus::valid;
  std::int32_t parameter = -1;
  std::int32_t block_count = 0;  // a UN block: its parameters from `parameter` on
  double lower = 0.0, upper = 0.0;  // the range the parameter's value left
};

// Screens `point` (every covariance parameter) in place: UN blocks become their Cholesky
// factors, VC variances <= 0 become 100 x SINGRES (not on the BLUP road), values within the
// tolerance of a bound are moved inside it. `fault`, when not null, says what made the point
// invalid.
GridPointStatus screen_grid_point(const CovParameterLayout& layout, double* point,
                                  const GridScreenSettings& settings, GridPointFault* fault = nullptr);

// One row of the ParmSearch table: the point as listed, and its objective (missing when the
// point was invalid or its evaluation failed).
struct GridRow {
  const double* values;
  double objective;
};

struct GridSearchResult {
  bool found = false;                // a valid point with an objective exists
  std::uint64_t points = 0;          // points visited
  std::uint64_t best_index = 0;      // 0-based, in visiting order
  double best_objective = 0.0;
  std::vector<double> best_point;    // screened values of the best point (natural scale)
  std::vector<double> best_given;    // the best point's values as given
  std::vector<double> first_given;   // the first point's values as given
  GridPointFault first_fault;        // why the first point was not evaluated; status valid with
                                     // parameter -1 when it was and its evaluation failed
};

// Supplies the points in order: writes one into its argument and returns true, or false at the
// end. Evaluates a screened point (natural scale) and returns its objective, missing on failure.
using GridPointReader = std::function<bool(double* point)>;
using GridPointEvaluator = std::function<double(const double* point)>;
using GridRowWriter = std::function<void(const GridRow& row)>;

// Visits every point: screen, evaluate the valid ones, write the row, keep the smallest
// objective (strictly smaller replaces, so ties keep the earlier point). Each point is read into
// a scratch vector, so no screening carries into the next one.
GridSearchResult run_grid_search(const CovParameterLayout& layout, std::int32_t count,
                                 const GridPointReader& read, const GridScreenSettings& settings,
                                 const GridPointEvaluator& evaluate, const GridRowWriter& write_row);

// The first pass over PARMSDATA= records: how many points, how many with a missing value, and
// how the data end. Single-variable form: `count` records per point; CovP form: one record.
struct ParmsDataCount {
  std::uint64_t points = 0;
  std::uint64_t points_with_missing = 0;
  std::int64_t records_in_last = 0;  // records of an incomplete last point (single form), else 0
  std::int32_t message = 0;          // 0, 95 (one record short), 96 (more records short)
  std::int64_t records_missing = 0;  // with 96
};
ParmsDataCount count_parmsdata_points(const std::vector<std::vector<double>>& records,
                                      std::int32_t count, bool single_form);

// What the search needs of the output: one ParmSearch row per point (the first call defines the
// table) and the end of the table. Either may be null; neither is called on the BLUP road or
// under NOPRINT.
struct GridNeighbours {
  void (*write_parm_search_row)(const FitContext& fit, const double* values, std::int32_t count, double objective);
  void (*end_table)(const FitContext& fit);
};

// The grid search of the fit over the PARMS value lists, or over the PARMSDATA=
// data set when one is given (the value lists are then ignored). Leaves the best point in covparm_work, profiled unless
// NOPROFILE, its objective in fit_sums.minus2_loglik and the residual variance of the point;
// on the BLUP road only the first point is screened and loaded. Returns 0, or 1 after an error
// message under a BY statement (without one the step ends with status 1012); a PARMSDATA= data
// set that could not be opened when PARMS was read ends the group the same way.
int search_parms_grid(const FitContext& fit, const CovParameterLayout& layout, bool by_statement,
                      const GridNeighbours& neighbours = {});

// The same over PARMSDATA= records as the data-set reader delivers them (one vector per record:
// one value in the single-variable form, U values in the CovP form), with the messages of the
// first pass (95, 96, and 97 on the BLUP road).
int search_parms_records(const FitContext& fit, const CovParameterLayout& layout, bool by_statement,
                         const std::vector<std::vector<double>>& records, bool single_form,
                         const GridNeighbours& neighbours = {});
