// LAG pieces: the groups of observations (the levels of a single WITHIN variable, or the
// distinct WITHIN level tuples kept in a tree, numbered in ascending tuple order, separately
// for DESIGNROLE 0 and the other rows) and the lag table holding, per group and period, the
// lagged variable's level there. From then on the row levelizer finds each row's lag source.
#include <cstring>
#include <vector>

#include "effects/constructed_setup.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "levelize/ordered_tree.h"
#include "qor/abi/missing_value.h"
#include "qor/abi/dataset.h"
#include "host/message_names.h"

namespace {

// The node's fixed part plus 4 bytes per WITHIN level, rounded up to a multiple of 8: 44 bytes
// become 48.
std::int32_t node_bytes(const LagSettings& lag) {
  return (kLagGroupKeyOffset + 4 * lag.within_count + 7) / 8 * 8;
}

LagGroupNode* new_node(LevelizationContext* c, const LagSettings& lag) {
  return static_cast<LagGroupNode*>(setup_alloc(c, node_bytes(lag)));
}

// Fills the key with the row's WITHIN levels; false when one of them is unknown.
bool fill_key(const LevelizationContext& c, const LagSettings& lag, LagGroupNode* node) {
  for (std::int32_t j = 0; j < lag.within_count; ++j) {
    node->levels[j] = c.row_levels[lag.within[j]];
    if (node->levels[j] < 0) return false;
  }
  return true;
}

// The grouping a row of a piece with DESIGNROLE belongs to; null for a missing role.
LagGrouping* grouping_of(const LevelizationContext& c, LagSettings& lag, double* role) {
  if (lag.designrole < 0 || lag.designrole_zero == nullptr) return &lag.main;
  *role = c.row_continuous[lag.designrole];
  if (is_missing(*role)) return nullptr;
  return *role == 0 ? lag.designrole_zero : &lag.main;
}

// Replaces the arrival numbers by positions in key order: tuples arriving as (2,1), (1,3), (1,1)
// were numbered 0, 1, 2 and become 2, 1, 0. The root is passed at each step, so the walk's
// position is not held by this loop. The group count does not change.
void renumber(LagGrouping* grouping) {
  auto* root = static_cast<OrderedTreeNode*>(grouping->tree);
  std::int32_t next = 0;
  for (OrderedTreeNode* node = next_tree_node(root); node != nullptr; node = next_tree_node(root)) {
    reinterpret_cast<LagGroupNode*>(node)->group = next++;
  }
}

const char* printed_name(const ConstructedEffect& p, std::int32_t* length) {
  *length = p.statement_name != nullptr ? p.statement_name_length : p.name_length;
  return p.statement_name != nullptr ? p.statement_name : p.name;
}

// With `with_role` the message also takes the role variable's name, so the piece must then have a
// DESIGNROLE.
void name_message(std::int32_t number, const ConstructedEffect& p, const DesignDescription& d, bool with_role) {
  std::int32_t length = 0;
  const char* name = printed_name(p, &length);
  if (!with_role) {
    host_issue_message(kEffectCatalog, number, length, name);
    return;
  }
  const VariableDescriptor* role = d.continuous[p.lag->designrole].descriptor;
  host_issue_message(kEffectCatalog, number, length, name, role != nullptr ? role->name_length : 0,
                     role != nullptr ? role->name : "");
}

}  // namespace

// Collects the groups of all tree-grouped LAG pieces in a single pass over the rows, then numbers
// them. Row flags are not looked at, so a row that is excluded for another reason still adds its
// group.
void group_lag_pieces(LevelizationContext* context) {
  DesignDescription& d = *context->design;
  if (d.lag_group_count <= 0) return;
  std::vector<LagGroupNode*> spare(static_cast<std::size_t>(d.lag_group_count));
  for (std::int32_t i = 0; i < d.lag_group_count; ++i) {
    LagSettings& lag = *d.lag_groups[i];
    lag.key_buffer = reinterpret_cast<std::int32_t*>(new_node(context, lag));
    lag.main = LagGrouping{};
    if (lag.designrole_zero != nullptr) *lag.designrole_zero = LagGrouping{};
    if (lag.designrole >= 0) {
      d.continuous[lag.designrole].centre = 0;
      d.continuous[lag.designrole].half_range = 1;
    }
    // One node per piece waits here as the key of the next row. It is replaced when the tree takes
    // it, so memory grows with the number of distinct groups and not with the rows.
    spare[static_cast<std::size_t>(i)] = new_node(context, lag);
  }
  for_each_setup_row(context, false, [&](const SetupRow&) {
    for (std::int32_t i = 0; i < d.lag_group_count; ++i) {
      LagSettings& lag = *d.lag_groups[i];
      double role = 1;
      LagGrouping* grouping = grouping_of(*context, lag, &role);
      if (grouping == nullptr) continue;
      LagGroupNode*& node = spare[static_cast<std::size_t>(i)];
      if (!fill_key(*context, lag, node)) continue;
      node->group = grouping->group_count;
      auto** root = reinterpret_cast<OrderedTreeNode**>(&grouping->tree);
      OrderedTreeNode* placed = insert_tree_node(root, reinterpret_cast<OrderedTreeNode*>(node), 4 * lag.within_count,
                                                 kLagGroupKeyOffset, &compare_int_keys);
      // Getting our own node back means that the tuple was new. The tree now holds that node, and
      // writing the next row's key into it would corrupt the order, hence a fresh spare. For a
      // known tuple the spare is kept.
      if (placed == reinterpret_cast<OrderedTreeNode*>(node)) {
        ++grouping->group_count;
        node = new_node(context, lag);
      }
    }
  });
  // Numbering waits for the end of the pass, because a later row may bring a tuple that sorts
  // before those already seen.
  for (std::int32_t i = 0; i < d.lag_group_count; ++i) {
    LagSettings& lag = *d.lag_groups[i];
    renumber(&lag.main);
    if (lag.designrole_zero != nullptr) renumber(lag.designrole_zero);
  }
}

// Sizes the piece by the lagged variable's levels, then fills a table of groups by periods from a
// second pass over the rows. group_lag_pieces must have run before for a piece grouped through a
// tree.
int build_lag_tables(LevelizationContext* context, ConstructedEffect* piece) {
  DesignDescription& d = *context->design;
  LagSettings& lag = *piece->lag;
  const ClassVariable& lagged = d.classes[lag.lagged];
  piece->column_count = piece->value_count = lagged.level_count;
  piece->values = setup_array<double>(context, piece->column_count);
  lag.periods_per_group = d.classes[lag.period].level_count;
  if ((d.flags & kDesignRequestReading) != 0) return 0;
  // With a single WITHIN variable its levels serve as group numbers directly; the tree stays null,
  // and the row pass below tells the two cases apart by that.
  if (!lag.grouped) {
    lag.main = LagGrouping{};
    lag.main.group_count = d.classes[lag.within[0]].level_count;
  }
  lag.lag_source = -1;
  const bool with_role = lag.designrole >= 0 && lag.designrole_zero != nullptr;
  if (lag.main.group_count == 0) {
    name_message(with_role ? msg::kLagNoGroupRole : msg::kLagNoGroup, *piece, d, with_role);
    return kSetupFailedLag;
  }
  const std::int64_t periods = lag.periods_per_group;
  // One cell per group and period, zero meaning empty. `periods` is 64-bit so that the product is
  // formed in 64 bits.
  lag.main.table = setup_array<std::int32_t>(context, lag.main.group_count * periods);
  if (with_role) lag.designrole_zero->table = setup_array<std::int32_t>(context, lag.designrole_zero->group_count * periods);
  // A search key that is not inserted in a tree, so one node serves all rows.
  LagGroupNode* key = new_node(context, lag);
  int failure = 0;
  for_each_setup_row(context, true, [&](const SetupRow& row) {
    // The pass cannot be stopped from here; after a failure the remaining rows are read but
    // ignored, which also keeps it to one message.
    if (failure != 0) return;
    const std::int32_t p = context->row_levels[lag.period];
    if (p < 0) return;
    double role = 1;
    LagGrouping* grouping = &lag.main;
    if (with_role) {
      grouping = grouping_of(*context, lag, &role);
      if (grouping == nullptr) return;
      if (role == 0) {
        // A DESIGNROLE 0 row is refused when every response is present; one missing response is
        // enough to accept it, and so is a design without responses.
        bool complete = context->response_count > 0;
        for (std::int32_t r = 0; r < context->response_count; ++r) complete = complete && !is_missing(row.responses[r]);
        if (complete) {
          name_message(msg::kLagRoleZeroWithResponse, *piece, d, true);
          failure = kSetupFailedLag;
          return;
        }
      }
    }
    std::int32_t g = -1;
    if (grouping->tree == nullptr) {
      g = context->row_levels[lag.within[0]];
    } else {
      if (!fill_key(*context, lag, key)) return;
      auto* root = reinterpret_cast<OrderedTreeNode*>(grouping->tree);
      const OrderedTreeNode* found =
          find_tree_node(&root, key, 4 * lag.within_count, kLagGroupKeyOffset, &compare_int_keys);
      if (found != nullptr) g = reinterpret_cast<const LagGroupNode*>(found)->group;
    }
    // Also covers a DESIGNROLE 0 grouping that got no groups: its tree is null, so g comes from
    // the WITHIN level, and the count of 0 rejects it before the table is touched.
    if (g < 0 || g >= grouping->group_count) return;
    // Rows of the table are groups: with 4 periods, group 2 and period 1 use cell 2 * 4 + 1 = 9.
    std::int32_t& entry = grouping->table[static_cast<std::int64_t>(g) * periods + p];
    if (entry != 0) {
      if (!with_role) name_message(msg::kLagTwoInOneCell, *piece, d, false);
      else name_message(role == 0 ? msg::kLagTwoInOneCellRoleZero : msg::kLagTwoInOneCellRole, *piece, d, true);
      failure = kSetupFailedLag;
      return;
    }
    const std::int32_t level = context->row_levels[lag.lagged];
    // Stored as level + 1 to keep 0 for an empty cell: level 0 becomes 1, level 2 becomes 3. An
    // unknown level leaves the cell at 0, so it still counts as empty for a later row.
    entry = level >= 0 ? level + 1 : 0;
  });
  if (failure != 0) return failure;
  // Reached after a table was filled without failure; the early returns above leave it untouched.
  d.lag_indexing = 1;
  return 0;
}
