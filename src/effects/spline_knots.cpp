// Knots of the SPLINE pieces from the BY group's observed range (and, for percentile knots,
// the spooled values). A B-spline variable gets d lower boundary knots, the interior knots and
// max(d, 1) upper ones, the boundary ones just outside the observed range (or spread to
// KNOTMIN=/KNOTMAX=, or continuing the equal spacing); the truncated-power basis uses the
// interior knots alone. The columns per variable follow from the knots and the basis.
#include <algorithm>
#include <cmath>

#include "effects/constructed_setup.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/missing_value.h"
#include "qor/abi/dataset.h"
#include "host/message_names.h"

namespace {

constexpr double kFirstOffset = 1.110223024625157e-13;
// Natural logarithms of the smallest normal double and, below, of kFirstOffset; first_offset
// compares on the log scale.
constexpr double kLogSmallestNormal = -708.3964185322641;
constexpr double kLogFirstOffset = -29.829045290694964;

// The severity is only raised, never lowered. A variable without a descriptor is reported with an
// empty name.
void refuse(DesignDescription* d, std::int32_t number, const ContinuousVariable& v) {
  const VariableDescriptor* name = v.descriptor;
  host_issue_message(kEffectCatalog, number, name != nullptr ? name->name_length : 0, name != nullptr ? name->name : "");
  if (d->worst_severity < kStatusGroupFailed) d->worst_severity = kStatusGroupFailed;
}

// The smallest offset e 10^k (k = 0, 1, ...) that moves `from` in the given direction.
double boundary_point(double from, double e, int direction) {
  // Near 1e6 neighbouring doubles are about 1.2e-10 apart, so 1.11e-13 and the next two steps are
  // lost in rounding and the fourth, 1.11e-10, moves the point.
  double step = e;
  // The cap ends the search for an infinite or NaN start, which no step can move.
  for (int k = 0; k < 400; ++k) {
    const double point = from + direction * step;
    if (direction < 0 ? point < from : point > from) return point;
    step *= 10;
  }
  return from + direction * step;
}

double first_offset(std::int32_t degree) {
  double e = kFirstOffset;
  // Degree 0 would divide by zero below.
  if (degree < 1) return e;
  // Keeps e to the power 2 * degree from falling below the normal doubles. Degree 3 gives a limit
  // of about -118, and e stays as it is; degree 12 gives about -29.5, just above log(e), so e is
  // multiplied by 100 once.
  const double limit = kLogSmallestNormal / (2.0 * degree);
  if (limit > kLogFirstOffset) {
    while (std::log(e) < limit) e *= 100;
  }
  return e;
}

// Interior knots of variable v at methods 1 to 5 into `out` (m of them).
void interior_knots(const SplineSettings& o, KnotMethod method, double min, double max, std::int32_t m, double h,
                    const PercentileSpool& spool, std::int32_t v, double* out) {
  switch (method) {
    case KnotMethod::kEqual:
    case KnotMethod::kMultiscale: {
      double knot = min;
      // h must be the range divided by m + 1: from 0 to 10 with m = 4, h is 2 and the knots are 2,
      // 4, 6 and 8.
      for (std::int32_t j = 0; j < m; ++j) out[j] = (knot += h);
      break;
    }
    case KnotMethod::kList:
      std::copy(o.knot_list, o.knot_list + m, out);
      break;
    case KnotMethod::kRangeFractions:
      // The list holds fractions of the range here: 0.25 on 10 to 30 gives 15.
      for (std::int32_t j = 0; j < m; ++j) out[j] = min + (max - min) * o.knot_list[j];
      break;
    case KnotMethod::kPercentiles:
      percentile_knots(spool, v, m, o, out);
      break;
    default:
      break;
  }
}

// Knots of one variable for the B-spline basis. False when refused.
bool bspline_variable_knots(DesignDescription* d, LevelizationContext* c, SplineSettings& o, std::int32_t k,
                            std::int32_t v, const PercentileSpool& spool) {
  const ContinuousVariable& variable = d->continuous[v];
  const double min = variable.centre - variable.half_range, max = variable.centre + variable.half_range;
  const std::int32_t deg = o.degree;
  // Degree 0 has no lower boundary knot but still needs one upper knot.
  const std::int32_t g = std::max(deg, 1);
  // Multiscale knots number 2 to the scale, so scale 3 gives 8; the clamp to 0 to 30 keeps the
  // shift within a signed 32-bit integer.
  const std::int32_t m = o.knot_method == KnotMethod::kMultiscale ? (1 << std::min(std::max(o.scale, 0), 30)) : o.knot_count;
  if (o.knot_method == KnotMethod::kListWithBoundary) {
    // Compares the first and last interior knots of the list. With degree 3 and 10 knots these are
    // entries 3 and 10 - 3 - 1 = 6.
    if (min > o.knot_list[deg] || o.knot_list[o.knot_count - g - 1] > max) {
      refuse(d, msg::kBoundaryListOutsideRange, variable);
      return false;
    }
    // The list is shared, not copied: each variable of the piece points to the same knots, so they
    // must not be changed for one variable.
    o.variable_knots[k] = o.knot_list;
    o.variable_knot_counts[k] = o.knot_count;
    return true;
  }
  // Testing the two ends is enough only when the list is in ascending order.
  if (o.knot_method == KnotMethod::kList && m > 0 && (min > o.knot_list[0] || o.knot_list[m - 1] > max)) {
    refuse(d, msg::kKnotListOutsideRange, variable);
    return false;
  }
  const double e = first_offset(deg);
  const double lo = boundary_point(min, e, -1), hi = boundary_point(max, e, 1);
  const double h = (max - min) / (m + 1);
  const bool spacing = (o.knot_method == KnotMethod::kEqual || o.knot_method == KnotMethod::kMultiscale) &&
                       !o.data_boundary;
  // The array is laid out as lower, interior and upper knots: degree 3 with 4 interior knots takes
  // 3 + 4 + 3 = 10 entries.
  const std::int32_t count = deg + m + g;
  double* t = setup_array<double>(c, count);
  if (deg >= 1) {
    const double a = o.knot_min;
    if (!is_missing(a) && a < lo) {
      t[0] = a;
      // Degree 3 gives a, the midpoint of a and lo, and lo. With degree 1 the loop does not run,
      // so deg - 1 is never a zero divisor.
      for (std::int32_t j = 1; j < deg; ++j) t[j] = a + j * (lo - a) / (deg - 1);
    } else if (spacing) {
      // With degree 3, min 0 and h 2 this gives -4, -2 and 0; the last is then replaced by lo, so
      // that the minimum lies strictly above its boundary knot.
      for (std::int32_t j = 0; j < deg; ++j) t[j] = min - (deg - 1 - j) * h;
      t[deg - 1] = lo;
    } else {
      for (std::int32_t j = 0; j < deg; ++j) t[j] = lo;
    }
  }
  interior_knots(o, o.knot_method, min, max, m, h, spool, v, t + deg);
  double* upper = t + deg + m;
  const double top = o.knot_max;
  if (!is_missing(top) && top > hi) {
    // A single upper knot takes KNOTMAX= itself, since the spreading below would divide by deg -
    // 1.
    if (deg <= 1) {
      upper[0] = top;
    } else {
      for (std::int32_t j = 0; j < deg; ++j) upper[j] = hi + j * (top - hi) / (deg - 1);
    }
  } else if (spacing) {
    // Continuing the example with min 0, h 2 and m 4, the upper knots are hi, 12 and 14.
    upper[0] = hi;
    for (std::int32_t j = 1; j < g; ++j) upper[j] = min + (m + 1 + j) * h;
  } else {
    for (std::int32_t j = 0; j < g; ++j) upper[j] = hi;
  }
  o.variable_knots[k] = t;
  o.variable_knot_counts[k] = count;
  return true;
}

// Knots of one variable for the truncated-power basis. False when refused.
bool tpf_variable_knots(DesignDescription* d, LevelizationContext* c, SplineSettings& o, std::int32_t k,
                        std::int32_t v, const PercentileSpool& spool) {
  const ContinuousVariable& variable = d->continuous[v];
  const double min = variable.centre - variable.half_range, max = variable.centre + variable.half_range;
  const std::int32_t m = o.knot_count;
  if (o.knot_method == KnotMethod::kList) {
    if (m > 0 && (min > o.knot_list[0] || o.knot_list[m - 1] > max)) {
      refuse(d, msg::kKnotListOutsideRange, variable);
      return false;
    }
    o.variable_knots[k] = o.knot_list;
  } else {
    double* t = setup_array<double>(c, m);
    interior_knots(o, o.knot_method, min, max, m, (max - min) / (m + 1), spool, v, t);
    o.variable_knots[k] = t;
  }
  o.variable_knot_counts[k] = m;
  return true;
}

}  // namespace

// Returns 1 at the first refused variable, before the column counts are set; the message has been
// issued by then.
int compute_spline_knots(ConstructedEffect* piece, DesignDescription* design, LevelizationContext* context,
                         const PercentileSpool& spool) {
  SplineSettings& o = *piece->spline;
  const bool bspline = o.basis == kBasisBSpline;
  const std::int32_t variables = piece->continuous_count;
  o.total_knots = 0;
  const std::int32_t deg = o.degree;
  if (bspline) o.bspline_work = setup_array<double>(context, 2 * static_cast<std::int64_t>(deg));
  for (std::int32_t k = 0; k < variables; ++k) {
    const std::int32_t v = piece->continuous[k];
    const bool made = bspline ? bspline_variable_knots(design, context, o, k, v, spool)
                              : tpf_variable_knots(design, context, o, k, v, spool);
    if (!made) return 1;
    o.total_knots += o.variable_knot_counts[k];
  }
  // The first variable stands for all of them, because the number of knots depends on the piece's
  // settings and not on the variable.
  const std::int32_t knots = variables > 0 ? o.variable_knot_counts[0] : 0;
  if (bspline) {
    // With degree 3 and 4 interior knots, 10 - 3 + 1 = 8 columns.
    o.columns_per_variable = deg >= 1 ? knots - deg + 1 : knots;
    o.basis_values = setup_array<double>(context, static_cast<std::int64_t>(deg) + 1);
  } else {
    // A natural cubic basis on 5 knots has 3 columns, and 5 when tpf_powers is 2; a plain basis of
    // degree 3 on 4 knots with tpf_powers 2 has 4 + 3 + 1 = 8.
    std::int32_t columns = o.natural_cubic ? std::max(knots - 2, 0) : knots;
    if (o.tpf_powers >= 1) columns += o.natural_cubic ? 1 : deg;
    if (o.tpf_powers == 2) columns += 1;
    o.columns_per_variable = columns;
    if (o.natural_cubic && knots >= 3) {
      for (std::int32_t k = 0; k < variables; ++k) {
        const double* t = o.variable_knots[k];
        for (std::int32_t j = 1; j < o.variable_knot_counts[k]; ++j) {
          // Comparing neighbours finds every repeat in ascending knots. Percentile knots can
          // coincide when the data hold many equal values.
          if (t[j] == t[j - 1]) {
            host_issue_message(kEffectCatalog, msg::kNaturalEqualKnots);
            return 1;
          }
        }
      }
    }
    o.basis_values = setup_array<double>(context, o.columns_per_variable);
  }
  piece->column_count = o.columns_per_variable * variables;
  return 0;
}
