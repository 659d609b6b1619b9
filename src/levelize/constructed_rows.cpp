// Row indexing of constructed effects: the lag source of LAG pieces (the group of the row's
// WITHIN levels and its PERIOD level NLAG periods back) and the usability test of every
// constructed piece of an effect for the current observation.
#include <vector>

#include "levelize/ordered_tree.h"
#include "levelize/row_access.h"
#include "qor/abi/missing_value.h"

namespace {

// Group of the row in the grouping, -1 when its WITHIN levels have none.
std::int32_t find_lag_group(const LevelizationContext& c, const LagSettings& lag, const LagGrouping& grouping) {
  // Without a tree, the level of the first WITHIN variable is itself the group number. A negative
  // level passes through, and the caller's group >= 0 test rejects it.
  if (grouping.tree == nullptr) return lag.within_count > 0 ? c.row_levels[lag.within[0]] : -1;
  // The search key is laid out like a stored LagGroupNode, with the levels starting at
  // kLagGroupKeyOffset. The extra element covers the rounding down of the division by 4.
  std::vector<std::int32_t> node((kLagGroupKeyOffset + 4 * static_cast<std::size_t>(lag.within_count)) / 4 + 1);
  std::int32_t* levels = node.data() + kLagGroupKeyOffset / 4;
  for (std::int32_t j = 0; j < lag.within_count; ++j) {
    levels[j] = c.row_levels[lag.within[j]];
    if (levels[j] < 0) return -1;
  }
  auto* root = static_cast<OrderedTreeNode*>(grouping.tree);
  const OrderedTreeNode* found =
      find_tree_node(&root, node.data(), 4 * lag.within_count, kLagGroupKeyOffset, &compare_int_keys);
  return found != nullptr ? reinterpret_cast<const LagGroupNode*>(found)->group : -1;
}

}  // namespace

// Leaves each LAG piece's result in its lag_source: -1 when the row has no place, -2 when no
// period lies NLAG back, otherwise a zero-based source. check_constructed_row reads it, so this
// must run first for the row.
std::int32_t set_lag_sources(LevelizationContext* context) {
  LevelizationContext& c = *context;
  const DesignDescription& d = *c.design;
  std::int32_t flags = 0;
  for (std::int32_t p = 0; p < d.piece_count; ++p) {
    const ConstructedEffect& piece = d.pieces[p];
    if (piece.kind != kLag || piece.lag == nullptr) continue;
    LagSettings& lag = *piece.lag;
    lag.lag_source = -1;
    const LagGrouping* grouping = &lag.main;
    // An override grouping wins outright; the DESIGNROLE value is then not read, so a missing one
    // does no harm.
    if (lag.override_grouping != nullptr) {
      grouping = lag.override_grouping;
    } else if (lag.designrole >= 0 && lag.designrole_zero != nullptr) {
      const double role = c.row_continuous[lag.designrole];
      if (is_missing(role)) {
        // A missing role cannot choose between the two groupings, so lag_source keeps its -1.
        flags |= kRowNotPlaced;
        continue;
      }
      if (role == 0) grouping = lag.designrole_zero;
    }
    const std::int32_t group = find_lag_group(c, lag, *grouping);
    const std::int32_t period = c.row_levels[lag.period];
    if (group >= 0 && period >= 0) {
      if (period < lag.nlag) {
        // Period levels count from 0: with nlag 2, periods 0 and 1 have nothing two periods back.
        // That is a valid outcome and raises no flag.
        lag.lag_source = -2;
      } else if (grouping->table != nullptr) {
        // The table holds one run of periods per group: group 2, 5 periods per group, period 3 and
        // nlag 1 give 2 * 5 + 2 = 12. The cast comes before the product so that it is formed in 64
        // bits.
        const std::int64_t at = static_cast<std::int64_t>(group) * lag.periods_per_group + (period - lag.nlag);
        // Entries are one-based, so an entry of 0 becomes -1 and the row is flagged below.
        lag.lag_source = grouping->table[at] - 1;
      }
    }
    if (lag.lag_source == -1) flags |= kRowNotPlaced;
  }
  return flags;
}

int check_constructed_row(std::int32_t* flags, LevelizationContext* context, DesignDescription* design,
                          std::int32_t effect_index) {
  if (*flags & kRowMissingProduct) return 0;
  const LevelizationContext& c = *context;
  const DesignDescription& d = *design;
  ModelEffect& effect = design->effects[effect_index];
  // Cleared for each row tested, or the mark of an earlier all-unknown row would carry over.
  effect.zero_row = 0;
  bool usable = true;
  for (std::int32_t i = 0; i < effect.piece_count && usable; ++i) {
    const ConstructedEffect& piece = d.pieces[effect.pieces[i]];
    switch (piece.kind) {
      case kMultimember: {
        const bool weighted = piece.continuous_count > 0;
        std::int64_t level_sum = 0;
        double weight_total = 0;
        for (std::int32_t m = 0; m < piece.class_count && usable; ++m) {
          const std::int32_t level = c.row_levels[piece.classes[m]];
          // Each unknown level adds exactly -1 and a known one at least 0, so the sum equals
          // -class_count only when all are unknown. Levels -1, -1, -1 give -3, but -1, 0, -1 give
          // -2.
          level_sum += level >= 0 ? level : -1;
          // The weight of a member with an unknown level is skipped, so a missing value there does
          // not reject the row.
          if (level < 0 || !weighted || m >= piece.continuous_count) continue;
          const double w = c.row_continuous[piece.continuous[m]];
          if (is_missing(w)) usable = false;
          if (piece.stdize) weight_total += w;
        }
        // Leaves the switch only; the outer loop then ends on its own usable test.
        if (!usable) break;
        if (level_sum == -static_cast<std::int64_t>(piece.class_count)) {
          if (piece.noeffect) {
            *flags |= kRowZeroEffectRow;
            effect.zero_row = 1;
          } else {
            usable = false;
          }
        } else if (piece.stdize && weighted && (is_missing(weight_total) || weight_total == 0)) {
          usable = false;
        }
        break;
      }
      case kCollection:
        for (std::int32_t m = 0; m < piece.class_count; ++m) usable = usable && c.row_levels[piece.classes[m]] != -1;
        for (std::int32_t m = 0; m < piece.continuous_count; ++m) {
          usable = usable && !is_missing(c.row_continuous[piece.continuous[m]]);
        }
        break;
      case kSpline:
      case kPolynomial:
        for (std::int32_t m = 0; m < piece.continuous_count; ++m) {
          usable = usable && !is_missing(c.row_continuous[piece.continuous[m]]);
        }
        break;
      case kLag:
        // Only -1 rejects the row; -2 stays usable.
        usable = !(d.lag_indexing && piece.lag != nullptr && piece.lag->lag_source == -1);
        break;
      default:
        break;
    }
  }
  if (!usable) {
    *flags |= kRowNotPlaced | kRowMissingProduct;
    // With kRowMissingProduct set, later calls with the same flags return at once.
    return 0;
  }
  return 1;
}
