// Design rows in indicator coding: each effect's CLASS part is the indicator of the row's
// observed level combination times the product of its continuous values; full-rank mode
// builds coded rows instead (Kronecker products of the crossed variables' codings).
#include "design/design_row.h"

#include <algorithm>
#include <cstring>

#include "design/component_values.h"
#include "design/design_description.h"
#include "state/levelization_context.h"

namespace {

// Returns the width of the coded crossed part, not the number of nonzero entries. The nested
// levels only choose which block of that width is written; the other nested blocks stay as the
// caller zeroed them.
std::int32_t full_rank_columns(LevelizationContext* c, std::int32_t e, double* dest) {
  const DesignDescription& d = *c->design;
  const ModelEffect& m = d.effects[e];
  const EffectRowState& s = d.row_states[e];
  const bool whole_first = e == 0 && (d.flags & kDesignNoIntercept) != 0;
  std::int64_t g = 1;
  for (std::int32_t i = 0; i < m.crossed_count; ++i) {
    const std::int32_t k = d.classes[m.crossed[i]].level_count;
    // A crossed variable with a single level contributes k - 1 = 0 and empties the whole product,
    // hence the early return before anything is written.
    g *= (i == 0 && whole_first) ? k : k - 1;
  }
  if (g == 0) return 0;
  std::int64_t offset = 0;
  for (std::int32_t i = 0; i < m.nested_count; ++i) {
    // Mixed-radix index of the nested combination, last nested variable fastest. With one crossed
    // variable of 3 levels (g = 2) and a nested variable of 2 levels at level 1, offset is 1 and
    // the row is written to dest[2] and dest[3].
    offset = offset * d.classes[m.nested[i]].level_count + c->row_levels[m.nested[i]];
  }
  dest += offset * g;
  if (m.crossed_count == 0) {
    dest[0] = s.covariate_product;
    return 1;
  }
  const ClassVariable& first = d.classes[m.crossed[0]];
  const std::int32_t first_level = c->row_levels[m.crossed[0]];
  std::int32_t width = first.level_count - 1;
  if (whole_first) {
    width = first.level_count;
    std::fill(dest, dest + width, 0.0);
    // The covariate product enters through the first factor alone, here or in the coded branch, so
    // the later factors are coded with scale 1.0.
    dest[first_level] = s.covariate_product;
  } else {
    code_class_level(&first, dest, first_level, width, s.covariate_product);
  }
  for (std::int32_t i = 1; i < m.crossed_count; ++i) {
    const ClassVariable& v = d.classes[m.crossed[i]];
    const std::int32_t k = v.level_count - 1;
    code_class_level(&v, c->coding_row, c->row_levels[m.crossed[i]], k, 1.0);
    // Expands in place, so it must run from the highest entry down: entry l spreads to l * k and
    // above and never reaches a lower entry still to be read. With dest = [p, r] and coding [u,
    // v], l = 1 writes [r*u, r*v] to places 2 and 3, then l = 0 writes [p*u, p*v] to 0 and 1. The
    // saved old value matters at l = 0, whose target includes its own source.
    for (std::int32_t l = width - 1; l >= 0; --l) {
      const double old = dest[l];
      for (std::int32_t q = k - 1; q >= 0; --q) dest[static_cast<std::int64_t>(l) * k + q] = old * c->coding_row[q];
    }
    width *= k;
  }
  return width;
}

// Level of CLASS entry i of the effect's list in a combination row (crossed, then nested).
int compare_row(const ModelEffect& m, const std::int32_t* row, const std::int32_t* levels) {
  // Nested levels are compared first although the row stores them after the crossed ones. The
  // table must be sorted in this same order for the binary search in find_level_combination to
  // work.
  for (std::int32_t i = 0; i < m.nested_count; ++i) {
    const std::int32_t t = row[m.crossed_count + i];
    const std::int32_t l = levels[m.nested[i]];
    if (t != l) return t < l ? -1 : 1;
  }
  for (std::int32_t i = 0; i < m.crossed_count; ++i) {
    const std::int32_t t = row[i];
    const std::int32_t l = levels[m.crossed[i]];
    if (t != l) return t < l ? -1 : 1;
  }
  return 0;
}

// Effect e's block at d: the CLASS part (or a pure constructed effect's last piece), then
// each remaining piece from the last to the first, expanded in place so that the CLASS part
// varies fastest and the first piece slowest.
void build_effect_block(LevelizationContext* c, std::int32_t e, double* d) {
  const DesignDescription& design = *c->design;
  const ModelEffect& m = design.effects[e];
  std::int32_t remaining = m.piece_count;
  std::int64_t w = 0;
  if (m.continuous_count == 0 && m.class_count == 0 && m.piece_count > 0) {
    const ConstructedEffect& last = design.pieces[m.pieces[--remaining]];
    w = last.column_count;
    // With null values the block keeps the zeros the caller put there, so the products below are
    // zero too.
    if (w > 0 && last.values != nullptr) std::copy(last.values, last.values + w, d);
  } else {
    compute_effect_variable_columns(c, e, d);
    // The full CLASS width is taken even when no column was written, because the later pieces must
    // still land at their fixed offsets.
    w = m.class_columns;
  }
  while (remaining > 0) {
    const ConstructedEffect& p = design.pieces[m.pieces[--remaining]];
    const std::int64_t n = p.column_count;
    if (n != 0 && w != 0) {
      // Block 0 is both the source of every product and the target of k = 0, so it has to be
      // written last. A CLASS part [0, 1] with piece values [2, 3] first gives [0, 3] at places 2
      // and 3, then [0, 2] at 0 and 1.
      for (std::int64_t k = n - 1; k >= 0; --k) {
        const double v = p.values != nullptr ? p.values[k] : 0.0;
        for (std::int64_t q = 0; q < w; ++q) d[k * w + q] = v * d[q];
      }
    }
    w = n == 0 ? 0 : w * n;
  }
}

}  // namespace

std::int32_t compute_effect_variable_columns(LevelizationContext* context, std::int32_t e,
                                             double* destination) {
  const DesignDescription& d = *context->design;
  if ((d.flags & kDesignFullRank) != 0) return full_rank_columns(context, e, destination);
  const EffectRowState& s = d.row_states[e];
  // An index outside the effect's columns writes nothing, which leaves the CLASS part zero.
  if (s.combination_index < 0 || s.combination_index >= d.effects[e].column_count) return 0;
  destination[s.combination_index] = s.covariate_product;
  return 1;
}

std::int32_t compute_design_row(LevelizationContext* context, const double* continuous_values,
                                const std::int32_t* level_indexes, double* row) {
  DesignDescription& d = *context->design;
  // Null keeps the values the context already holds, and the pointer test avoids a memcpy of a
  // buffer onto itself. The blocks also read row_states, which must describe the same row by the
  // time they are built.
  if (continuous_values != nullptr && continuous_values != context->row_continuous && d.continuous_count > 0) {
    std::memcpy(context->row_continuous, continuous_values, sizeof(double) * static_cast<std::size_t>(d.continuous_count));
  }
  if (level_indexes != nullptr && level_indexes != context->row_levels && d.class_count > 0) {
    std::memcpy(context->row_levels, level_indexes, sizeof(std::int32_t) * static_cast<std::size_t>(d.class_count));
  }
  // All flags are cleared before the first piece is computed, so that no clear can undo a mark set
  // while this row is being worked out.
  for (std::int32_t p = 0; p < d.piece_count; ++p) d.pieces[p].row_done = 0;
  for (std::int32_t p = 0; p < d.piece_count; ++p) compute_component_vector(context, &d.pieces[p]);
  // The block builders rely on zeros: in indicator mode the CLASS part sets at most one entry and
  // the expansion multiplies the rest.
  if (d.column_total > 0) std::fill(row, row + d.column_total, 0.0);
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    if (d.effects[e].column_count > 0) build_effect_block(context, e, row + d.effects[e].first_column);
  }
  return d.effect_count;
}

void compute_effect_design_row(LevelizationContext* context, std::int32_t e, double* row) {
  DesignDescription& d = *context->design;
  const ModelEffect& m = d.effects[e];
  // Only the flag of each piece's group leader is cleared here, unlike the full row, which resets
  // every piece.
  for (std::int32_t j = 0; j < m.piece_count; ++j) d.pieces[d.pieces[m.pieces[j]].group_first].row_done = 0;
  for (std::int32_t j = 0; j < m.piece_count; ++j) compute_component_vector(context, &d.pieces[m.pieces[j]]);
  double* block = row + m.first_column;
  if (m.column_count <= 0) return;
  std::fill(block, block + m.column_count, 0.0);
  build_effect_block(context, e, block);
}

std::int32_t compute_split_effect_rows(LevelizationContext* context, std::int32_t e,
                                       std::int32_t run_length, double* row) {
  DesignDescription& d = *context->design;
  if (run_length <= 0) {
    run_length = 1;
    // The run ends at the first effect that is not a split copy or has another number of pieces
    // than effect e.
    while (e + run_length < d.effect_count && d.effects[e + run_length].split_copy != 0 &&
           d.effects[e + run_length].piece_count == d.effects[e].piece_count) {
      ++run_length;
    }
  }
  for (std::int32_t p = 0; p < d.piece_count; ++p) d.pieces[p].row_done = 0;
  for (std::int32_t i = 0; i < run_length; ++i) {
    const ModelEffect& m = d.effects[e + i];
    for (std::int32_t j = 0; j < m.piece_count; ++j) {
      ConstructedEffect& piece = d.pieces[m.pieces[j]];
      // A split piece is computed through the first piece of its group. All pieces of the run are
      // done before any block is built.
      compute_component_vector(context, piece.split_piece ? &d.pieces[piece.group_first] : &piece);
    }
  }
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < run_length; ++i) total += d.effects[e + i].column_count;
  double* first = row + d.effects[e].first_column;
  // One fill covers the whole run, so the copies' columns must be adjacent, starting at the first
  // copy's first column.
  std::fill(first, first + total, 0.0);
  for (std::int32_t i = 0; i < run_length; ++i) {
    // Gives each copy the first one's covariate product and combination index. The change stays in
    // the design after the call.
    if (i > 0) d.row_states[e + i] = d.row_states[e];
    if (d.effects[e + i].column_count > 0) build_effect_block(context, e + i, row + d.effects[e + i].first_column);
  }
  return static_cast<std::int32_t>(total);
}

// Binary search over the sorted table, narrowed from above by the strides when there are any.
std::int32_t find_level_combination(const ModelEffect* effect, const std::int32_t* levels) {
  const ModelEffect& m = *effect;
  if (m.class_count == 0) return 0;
  if (m.combination_table == nullptr) return -1;
  const std::int32_t width = m.class_count;
  auto row_at = [&](std::int32_t r) { return m.combination_table + static_cast<std::int64_t>(r) * width; };
  std::int32_t hi = m.combination_count - 1;
  if (hi < 0) return m.combination_count;
  if (m.strides != nullptr) {
    std::int64_t guess = 0;
    for (std::int32_t i = 0; i < m.class_count; ++i) {
      // The search never looks above this guess, so the strides must place a combination at or
      // beyond its table row. Strides 3 and 1 with levels 1 and 2 give 5, cut to 3 in a table of 4
      // rows. Clamping at each step also keeps the sum small.
      guess = std::min<std::int64_t>(guess + static_cast<std::int64_t>(m.strides[i]) * levels[m.classes[i]], hi);
    }
    hi = static_cast<std::int32_t>(std::max<std::int64_t>(guess, 0));
  }
  // Both ends are tested here because the loop probes only rows strictly between lo and hi.
  if (compare_row(m, row_at(hi), levels) == 0) return hi;
  if (compare_row(m, row_at(0), levels) == 0) return 0;
  std::int32_t lo = 0;
  while (lo < hi - 1) {
    const std::int32_t mid = (lo + hi) / 2;
    const int c = compare_row(m, row_at(mid), levels);
    if (c == 0) return mid;
    if (c < 0) lo = mid;
    else hi = mid;
  }
  return m.combination_count;
}
