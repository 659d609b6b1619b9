// Constructed effects in the BY-group set-up: every piece of the fixed design gets its column
// labels from the group's levels, the fixed and RANDOM designs their per-column level tables,
// and the CLASS-value buffer grows by one text slot per piece (as wide as the widest label of
// any piece) for the tables that show the pieces' levels.
#include "mme/constructed_effect_setup.h"

#include <algorithm>
#include <cstring>

#include "levelize/combination_pass.h"
#include "levelize/constructed_effect_services.h"
#include "host/host_memory.h"
#include "mme/group_objects.h"
#include "state/step_options.h"
#include "state/group_work.h"

namespace {

constexpr int kClassValueBuffer = 1;

// Marks, per piece, the width of its labels when an effect of the design uses it.
void mark_used_pieces(const DesignDescription* design, const DesignDescription& fixed, std::int32_t* widths) {
  if (design == nullptr) return;
  for (std::int32_t e = 0; e < design->effect_count; ++e) {
    const ModelEffect& effect = design->effects[e];
    for (std::int32_t j = 0; j < effect.piece_count; ++j) {
      const std::int32_t p = effect.pieces[j];
      if (p >= 0 && p < fixed.piece_count) widths[p] = std::max(fixed.pieces[p].longest_label, 1);
    }
  }
}

}  // namespace

void set_up_constructed_effect_columns(const StepOptions& options, GroupWork& work) {
  if (!options.has_constructed_effects) return;
  DesignDescription* fixed = work.designs.fixed;
  if (fixed == nullptr || fixed->piece_count <= 0) return;
  LevelizationContext& c = work.levelization;
  c.design = fixed;
  // Labels first: the widths below read them.
  label_constructed_effects(&c, 0, nullptr);
  const std::int32_t pieces = fixed->piece_count;
  for (auto*& widths : work.piece_widths) widths = alloc_pool_array<std::int32_t>(work.group_pool, pieces);
  std::int32_t widest = 0;
  for (std::int32_t p = 0; p < pieces; ++p) {
    work.piece_widths[0][p] = std::max(work.piece_widths[0][p], fixed->pieces[p].longest_label);
    widest = std::max(widest, work.piece_widths[0][p]);
  }
  HostAllocator* pool = work.group_pool;
  build_column_level_tables(fixed, pool);
  DesignDescription* random = work.designs.random;
  if (random != nullptr && random->piece_count > 0) build_column_level_tables(random, pool);
  // The value buffer grows by one slot per piece, the area starting after the old length.
  const std::int32_t old_length = work.value_buffer_length;
  char* grown = alloc_pool_array<char>(work.group_pool, static_cast<std::int64_t>(old_length) + static_cast<std::int64_t>(pieces) * widest);
  if (work.text_buffers[kClassValueBuffer] != nullptr) {
    std::memcpy(grown, work.text_buffers[kClassValueBuffer], static_cast<std::size_t>(old_length));
  }
  work.text_buffers[kClassValueBuffer] = grown;
  work.value_buffer_length = old_length + pieces * widest;
  work.constructed_text = grown + old_length;
  work.label_widths[1] = widest;
  mark_used_pieces(fixed, *fixed, work.piece_widths[1]);
  mark_used_pieces(random, *fixed, work.piece_widths[2]);
}
