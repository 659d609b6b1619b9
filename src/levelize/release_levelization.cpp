// release_levelization: frees the parts of the levelization context that the caller names by
// flag group, so that a BY group, a design or the whole step each release exactly their own
// state. Every group clears what it frees, so releasing a group twice frees nothing twice.
#include <cstring>

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "levelize/least_squares_service.h"
#include "levelize/levelization.h"
#include "levelize/levelize_pool.h"
#include "levelize/row_level_store.h"

namespace {

// The pointer is taken by reference and always ends up null, so a second call on the same field
// frees nothing. With a null allocator the block is only forgotten, not freed.
template <typename T>
void free_in(HostAllocator* allocator, T*& block) {
  if (block != nullptr && allocator != nullptr) host_free(allocator, block, -1, 4);
  block = nullptr;
}

// With keep_labels (group 0x20 given too) the piece labels go with the pool instead.
void release_level_tables(LevelizationContext& c, bool keep_labels) {
  if (c.design == nullptr) return;
  DesignDescription& d = *c.design;
  HostAllocator* group = c.data_access != nullptr ? c.data_access->group_pool : nullptr;
  d.column_total = 0;
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    ModelEffect& effect = d.effects[e];
    // column_levels may share its block with combination_table or full_rank_table. It is freed
    // only when it has a block of its own; otherwise the free of full_rank_table below would
    // release the same block twice.
    if (effect.column_levels != effect.combination_table && effect.column_levels != effect.full_rank_table) {
      free_in(group, effect.column_levels);
    }
    effect.column_levels = nullptr;
    effect.combination_table = nullptr;
    // The containment memo lives in the group's pool: it goes with the group.
    effect.containment_memo = nullptr;
    free_in(group, effect.full_rank_table);
    free_in(group, effect.column_means);
  }
  for (std::int32_t p = 0; p < d.piece_count; ++p) {
    ConstructedEffect& piece = d.pieces[p];
    // Such a polynomial piece is passed over whole and keeps its labels and maps.
    if (piece.kind == kPolynomial && !piece.polynomial_term) continue;
    if (!keep_labels) {
      // The label texts go before the array that leads to them: a piece of 3 columns gives back up
      // to 3 texts, then the array, then the lengths. A null label array skips the loop.
      for (std::int32_t j = 0; piece.labels != nullptr && j < piece.column_count; ++j) free_in(group, piece.labels[j]);
      free_in(group, piece.labels);
      free_in(group, piece.label_lengths);
    }
    piece.labels = nullptr;
    piece.label_lengths = nullptr;
    piece.multimember_map = nullptr;
    piece.collection_map = nullptr;
  }
  for (std::int32_t k = 0; k < d.class_count; ++k) d.classes[k].level_count = 0;
  for (std::int32_t i = 0; i < d.continuous_count; ++i) d.continuous[i].range_status = 0;
  c.largest_level_count = 0;
}

// The entries of response_level_slots point into row_levels (see map_response_levels), so the two
// buffers go together.
void release_row_buffers(LevelizationContext& c) {
  HostAllocator* group = c.data_access != nullptr ? c.data_access->group_pool : nullptr;
  free_in(group, c.row_levels);
  free_in(group, c.row_continuous);
  free_in(group, c.class_value_buffers);
  free_in(group, c.coding_row);
  free_in(group, c.response_level_slots);
}

// Handle and routine have to be cleared as a pair: levelize_row installs closures again only when
// fetch_closure.routine is null, and install_read_closures fills only slots whose host_closure is
// null.
void release_closures(LevelizationContext& c) {
  LeastSquaresService& ls = c.least_squares;
  free_module_closure(&ls.fetch_responses.host_closure);
  ls.fetch_responses.routine = nullptr;
  free_module_closure(&ls.fetch_weight.host_closure);
  ls.fetch_weight.routine = nullptr;
  for (void*& closure : ls.service_closures) free_module_closure(&closure);
  free_module_closure(&c.begin_closure.host_closure);
  c.begin_closure.routine = nullptr;
  free_module_closure(&c.next_row_closure.host_closure);
  c.next_row_closure.routine = nullptr;
  free_module_closure(&c.fetch_closure.host_closure);
  c.fetch_closure.routine = nullptr;
  for (void*& closure : c.hook_closures) free_module_closure(&closure);
}

// build_view takes the row buffers from the main allocator, so they return there and not to the
// group pool. A null view makes fetch_row_fields build it anew.
void release_record_views(LevelizationContext& c) {
  DataSetAccess* a = c.data_access;
  if (a == nullptr) return;
  HostAllocator* main = module_interface()->main_allocator;
  free_in(main, a->formatted_row);
  free_in(main, a->raw_row);
  free_in(main, a->numbers_row);
  if (a->formatted_view != nullptr) host_free_record_view(a->formatted_view);
  if (a->raw_view != nullptr) host_free_record_view(a->raw_view);
  if (a->numbers_view != nullptr) host_free_record_view(a->numbers_view);
  a->formatted_view = nullptr;
  a->raw_view = nullptr;
  a->numbers_view = nullptr;
}

}  // namespace

// The order of the groups matters: the tables and row buffers are handed back to the group pool,
// so they come before the step that destroys it.
void release_levelization(LevelizationContext* context, int flags) {
  if (context == nullptr) return;
  LevelizationContext& c = *context;
  if (flags & kReleaseLevelTables) {
    release_level_tables(c, (flags & kReleaseGroupPool) != 0);
    delete c.row_level_store;  // its codes number the levels just released
    c.row_level_store = nullptr;
  }
  if (flags & kReleaseRowBuffers) release_row_buffers(c);
  if (flags & kReleaseClosures) release_closures(c);
  if (flags & kReleaseLeastSquares) {
    // The cache is freed while the service's fields still hold their values; the memset then wipes
    // them, including the closure handles that release_closures reads.
    get_derived_matrix(&c, kLsFreeCache);
    std::memset(&c.least_squares, 0, sizeof c.least_squares);
  }
  if (flags & kReleaseRecordViews) release_record_views(c);
  if ((flags & kReleaseGroupPool) && c.data_access != nullptr && c.data_access->group_pool != nullptr) {
    HostAllocator* pool = c.data_access->group_pool;
    // With the field null, a later release of tables or row buffers only clears pointers and does
    // not reach into the destroyed pool.
    c.data_access->group_pool = nullptr;
    host_destroy_pool(pool);
  }
  if (flags & kReleaseLevelPool) release_levelize_pool(context);
}
