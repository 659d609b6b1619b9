// Row values of constructed-effect pieces: MULTIMEMBER weights added into the columns of the
// members' levels (divided by their sum with STDIZE); COLLECTION values and level indicators;
// SPLINE B-spline values or truncated powers (natural cubic in its restricted form); POLYNOMIAL
// monomials of the (standardized) variables, degree by degree; the LAG indicator of the lagged
// variable's level NLAG periods back.
#include "design/component_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/host_memory.h"
#include "numeric/bspline_basis.h"
#include "qor/abi/missing_value.h"
#include "numeric/number_utils.h"
#include "host/module_globals.h"

namespace {

// Computes the column values of a constructed effect for the current row, from the row's levels
// and continuous values in the context. The dispatcher clears the value array and then calls the
// routine for the piece's kind, which may rely on those zeros. Continuation pieces share the
// values of the first piece of their group, and row_done keeps them from being computed again, so
// it must be reset before the next row. Separately, the map builder inverts the column layout,
// giving for each member and column the level that feeds it.
constexpr double kStandardizeTolerance = 1.110223024625157e-12;

// The status is dropped, so callers use whatever value the power routine returns.
double power(double x, double y) {
  PowerStatus status;
  return power_with_status(x, y, &status);
}

void multimember_values(const LevelizationContext& c, ConstructedEffect& p) {
  double sum = 0;
  for (std::int32_t f = 0; f < p.class_count; ++f) {
    const std::int32_t l = c.row_levels[p.classes[f]];
    if (l < 0 || p.member_maps == nullptr || p.member_maps[f] == nullptr) continue;
    const double w = p.continuous_count > 0 ? c.row_continuous[p.continuous[f]] : 1.0;
    // Adds rather than assigns, because several members may share a column: two members of weight
    // 1 on the same level give 2, and 1 after division by their sum.
    p.values[p.member_maps[f][l]] += w;
    sum += w;
  }
  // Stored before the division, so it holds the raw sum with or without STDIZE.
  p.weight_sum = sum;
  if (!p.stdize || sum == 0) return;
  // A nonzero sum this close to zero would blow the values up, so the row becomes zeros instead.
  if (std::fabs(sum) > kStandardizeTolerance) {
    for (std::int32_t k = 0; k < p.value_count; ++k) p.values[k] /= sum;
  } else {
    std::fill(p.values, p.values + p.value_count, 0.0);
  }
}

void collection_values(const LevelizationContext& c, ConstructedEffect& p) {
  const DesignDescription& d = *c.design;
  std::int32_t column = 0;
  for (std::int32_t m = 0; m < p.continuous_count; ++m) p.values[column++] = c.row_continuous[p.continuous[m]];
  for (std::int32_t m = 0; m < p.class_count; ++m) {
    const std::int32_t l = c.row_levels[p.classes[m]];
    // A negative level leaves the variable's block at zero, yet the start still moves on so that
    // later blocks keep their place. With one continuous variable and classes of 3 and 2 levels,
    // levels 2 and 0 set columns 3 and 4.
    if (l >= 0 && column + l < p.value_count) p.values[column + l] = 1;
    column += d.classes[p.classes[m]].level_count;
  }
}

// Exponents of the truncated powers at knots t(0..K-1): the degree at a new knot, one less
// (not below 0) for each repeat.
std::int32_t next_exponent(const double* t, std::int32_t k, std::int32_t degree, std::int32_t previous) {
  // Repeats are found by comparing neighbours exactly, so equal knots must be adjacent. Degree 3
  // with knots 1, 1, 2 gives exponents 3, 2, 3.
  if (k == 0 || t[k] != t[k - 1]) return degree;
  return std::max(previous - 1, 0);
}

void tpf_values(const SplineSettings& o, double x, const double* t, std::int32_t knots, double* block) {
  std::int32_t at = 0;
  if (o.tpf_powers == 2) block[at++] = 1;
  if (!o.natural_cubic) {
    if (o.tpf_powers >= 1) {
      for (std::int32_t e = 1; e <= o.degree; ++e) block[at++] = power(x, e);
    }
    std::int32_t exponent = 0;
    for (std::int32_t k = 0; k < knots; ++k) {
      exponent = next_exponent(t, k, o.degree, exponent);
      // The comparison is strict, so the term is 0 at the knot itself even when its exponent is 0.
      block[at++] = x > t[k] ? power(x - t[k], exponent) : 0.0;
    }
    return;
  }
  if (o.tpf_powers >= 1) block[at++] = x;
  // The restricted form has two fewer knot columns than knots, hence none below three.
  if (knots < 3) return;
  const double last = t[knots - 1], before = t[knots - 2];
  const double u = x > last ? power(x - last, 3) : 0.0;
  // Subtracting this shared term cancels the cubic and quadratic parts beyond the last knot when
  // the knots are distinct, leaving a straight line. With knots 0, 1, 2 the column is 26 / 2 - 7 =
  // 6 at x = 3 and 56 / 2 - 19 = 9 at x = 4. The last two knots must differ, since their distance
  // is the divisor.
  const double n = ((x > before ? power(x - before, 3) : 0.0) - u) / (last - before);
  std::int32_t exponent = 0;
  for (std::int32_t k = 0; k <= knots - 3; ++k) {
    exponent = next_exponent(t, k, 3, exponent);
    const double h = x > t[k] ? power(x - t[k], exponent) : 0.0;
    block[at++] = (h - u) / (last - t[k]) - n;
  }
}

void spline_values(const LevelizationContext& c, ConstructedEffect& p) {
  const SplineSettings& o = *p.spline;
  const std::int32_t width = o.columns_per_variable;
  for (std::int32_t j = 0; j < p.continuous_count; ++j) {
    const double x = c.row_continuous[p.continuous[j]];
    double* block = p.values + static_cast<std::int64_t>(j) * width;
    const double* knots = o.variable_knots[j];
    const std::int32_t count = o.variable_knot_counts[j];
    if (o.basis == kBasisBSpline) {
      const std::int32_t d = o.degree;
      int state = d;
      // The basis and work arrays belong to the settings and are reused for each variable, so the
      // values have to be copied out before the next call.
      bspline_basis(x, d, count, &state, knots, o.basis_values, o.bspline_work, o.bspline_work + d);
      for (std::int32_t r = 0; r <= d; ++r) {
        // The d + 1 values end at column state: with d = 3 and state = 5 they go to columns 2 to
        // 5. Columns outside the variable's block are dropped.
        const std::int32_t column = state - d + r;
        if (column >= 0 && column < width) block[column] = o.basis_values[r];
      }
    } else {
      tpf_values(o, x, knots, count, block);
    }
  }
}

void polynomial_values(const LevelizationContext& c, ConstructedEffect& p) {
  PolynomialSettings& s = *p.polynomial;
  const std::int32_t n = s.variable_count;
  // Without a separate buffer the front of the value array serves, as it holds the same
  // first-degree terms, and later terms are written behind them.
  double* w = s.standardized != nullptr ? s.standardized : p.values;
  for (std::int32_t i = 0; i < n; ++i) {
    const double x = c.row_continuous[s.term_variables[i]];
    switch (s.standardize) {
      case 1:
        w[i] = x - s.centres[i];
        break;
      case 2:
        w[i] = x / s.scales[i];
        break;
      case 3:
        w[i] = (x - s.centres[i]) / s.scales[i];
        break;
      default:
        w[i] = x;
        break;
    }
  }
  if (w != p.values) std::copy(w, w + n, p.values);
  std::int32_t next = n;
  for (std::int32_t degree = 1; degree < s.degree; ++degree) {
    const std::int32_t end = s.terms_before[degree];
    for (std::int32_t v = 0; v < n; ++v) {
      // Each term is a variable times a term of the degree before, so degrees must be built in
      // ascending order. The start index keeps a product from appearing twice: for two variables
      // with starts 0 and 1 and end 2, the new terms are x0*x0, x0*x1 and x1*x1.
      for (std::int32_t k = s.multiplier_starts[(degree - 1) * n + v]; k < end; ++k) p.values[next++] = w[v] * p.values[k];
    }
  }
}

// The lagged variable's level NLAG periods back for the current row: -2 for a row within the
// first NLAG periods, -1 when unknown.
std::int32_t lag_column(const LevelizationContext& c, const LagSettings& lag) {
  // An override grouping wins over the design role, and a role of 0 selects its own grouping;
  // otherwise the main one is used.
  const LagGrouping* grouping = &lag.main;
  if (lag.override_grouping != nullptr) {
    grouping = lag.override_grouping;
  } else if (lag.designrole >= 0 && lag.designrole_zero != nullptr) {
    const double role = c.row_continuous[lag.designrole];
    if (is_missing(role)) return -1;
    if (role == 0) grouping = lag.designrole_zero;
  }
  std::int32_t g = -1;
  if (grouping->tree != nullptr) {
    // The tree's nodes begin with their left and right links; keys compare as int32 tuples.
    const auto* node = static_cast<const LagGroupNode*>(grouping->tree);
    while (node != nullptr) {
      int order = 0;
      for (std::int32_t j = 0; j < lag.within_count && order == 0; ++j) {
        const std::int32_t level = c.row_levels[lag.within[j]];
        if (level < 0) return -1;
        order = level < node->levels[j] ? -1 : (level > node->levels[j] ? 1 : 0);
      }
      if (order == 0) {
        g = node->group;
        break;
      }
      node = static_cast<const LagGroupNode*>(node->links[order < 0 ? 0 : 1]);
    }
  } else if (lag.within_count > 0) {
    // Without a tree, the level of the first WITHIN variable is the group number itself.
    g = c.row_levels[lag.within[0]];
  }
  if (g < 0 || g >= std::max(grouping->group_count, 0) || grouping->table == nullptr) return -1;
  const std::int32_t p = c.row_levels[lag.period];
  if (p < 0) return -1;
  if (p < lag.nlag) return -2;
  // Table entries are levels plus one, so an entry of 0 comes back as -1, unknown. With 4 periods
  // per group, group 2, period 3 and NLAG 1, entry 2 * 4 + 2 = 10 is read, and a 5 there means
  // level 4.
  return grouping->table[static_cast<std::int64_t>(g) * lag.periods_per_group + (p - lag.nlag)] - 1;
}

void lag_values(const LevelizationContext& c, ConstructedEffect& p) {
  LagSettings& lag = *p.lag;
  std::int32_t column = lag.lag_source;
  // A value other than -1 is a column set beforehand and replaces the lookup. It serves one call,
  // as it is put back to -1 at the end.
  if (column == -1) column = lag_column(c, lag);
  const std::int32_t period = c.row_levels[lag.period];
  // Rows in the first NLAG periods keep their zeros; in later periods an unknown lagged level
  // makes the whole piece missing.
  if (period >= lag.nlag) {
    if (column >= 0 && column < p.value_count) {
      p.values[column] = 1;
    } else {
      std::fill(p.values, p.values + p.value_count, missing_value());
    }
  }
  lag.lag_source = -1;
}

}  // namespace

void compute_component_vector(LevelizationContext* context, ConstructedEffect* piece) {
  ConstructedEffect* work = piece;
  if (piece->continuation) {
    work = &context->design->pieces[piece->group_first];
    if (work->row_done) return;
  }
  if (work->values == nullptr) return;
  // Needed before every kind: multimember weights accumulate, and the indicator and B-spline
  // routines write only some of the columns.
  std::fill(work->values, work->values + work->value_count, 0.0);
  switch (work->kind) {
    case kMultimember:
      multimember_values(*context, *work);
      break;
    case kCollection:
      collection_values(*context, *work);
      break;
    case kSpline:
      if (work->spline != nullptr && work->spline->variable_knots != nullptr) spline_values(*context, *work);
      break;
    case kPolynomial:
      if (work->polynomial != nullptr) polynomial_values(*context, *work);
      break;
    case kLag:
      if (work->lag != nullptr) lag_values(*context, *work);
      break;
    default:
      break;
  }
  // Set only through a continuation piece; a call for the first piece itself computes the values
  // anew each time.
  if (piece->continuation) work->row_done = 1;
}

// Needs the member maps and level counts in place. Returns 1 at the first piece whose map would be
// empty or can't be allocated; maps built for earlier pieces stay, and later pieces are not
// reached.
int build_component_column_maps(HostAllocator* allocator, DesignDescription* design) {
  DesignDescription& d = *design;
  if (allocator == nullptr) allocator = module_interface()->main_allocator;
  auto allocate = [&](std::int64_t count) {
    return static_cast<std::int32_t*>(allocator->allocate(allocator, count * 4, kAllocTaggedMayFail));
  };
  for (std::int32_t i = 0; i < d.piece_count; ++i) {
    ConstructedEffect& p = d.pieces[i];
    if (p.kind == kMultimember) {
      const std::int64_t size = static_cast<std::int64_t>(p.class_count) * p.column_count;
      if (size == 0) {
        p.multimember_map = nullptr;
        return 1;
      }
      p.multimember_map = allocate(size);
      if (p.multimember_map == nullptr) return 1;
      std::fill(p.multimember_map, p.multimember_map + size, -1);
      for (std::int32_t m = 0; m < p.class_count; ++m) {
        const ClassVariable& v = d.classes[p.classes[m]];
        for (std::int32_t l = 0; l < v.level_count; ++l) {
          // Inverts the member map: if level 0 of member 1 feeds column 2 of 4, entry 1 * 4 + 2
          // holds 0. Columns that a member never feeds stay -1.
          p.multimember_map[static_cast<std::int64_t>(m) * p.column_count + p.member_maps[m][l]] = l;
        }
      }
    } else if (p.kind == kCollection) {
      // A collection of continuous variables alone has no level columns and needs no map.
      if (p.column_count == p.continuous_count) continue;
      const std::int32_t width = p.column_count - p.continuous_count;
      const std::int64_t size = static_cast<std::int64_t>(p.class_count) * width;
      if (size == 0) {
        p.collection_map = nullptr;
        return 1;
      }
      p.collection_map = allocate(size);
      if (p.collection_map == nullptr) return 1;
      std::fill(p.collection_map, p.collection_map + size, -1);
      std::int32_t start = 0;
      for (std::int32_t m = 0; m < p.class_count; ++m) {
        const std::int32_t levels = d.classes[p.classes[m]].level_count;
        for (std::int32_t l = 0; l < levels && start + l < width; ++l) {
          // Columns are counted after the continuous ones. With classes of 3 and 2 levels the
          // width is 5, and the second class fills entries 5 + 3 and 5 + 4 with levels 0 and 1.
          p.collection_map[static_cast<std::int64_t>(m) * width + start + l] = l;
        }
        start += levels;
      }
    }
  }
  return 0;
}
