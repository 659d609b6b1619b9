// Lifecycle of the containment memo: one block of cross products and one relation table
// shared by every effect with constructed pieces of a design.
#include "inference/containment_memo.h"

#include <cstring>

#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/module_globals.h"

namespace {


// A request for zero bytes is raised to one, so a null result can only mean failure. The block
// comes zeroed, which release_memo needs to clean up a half-built memo.
void* allocate_from(HostAllocator* allocator, std::int64_t bytes) {
  return allocator->allocate(allocator, bytes > 0 ? bytes : 1, kAllocTaggedZeroedMayFail);
}

void release_to(HostAllocator* allocator, void* block) {
  if (block != nullptr) allocator->free(allocator, block, -1, 4);
}

// Rows go before the table that holds them, and the memo goes last because its allocator and
// effect_count are read until then. Null members are skipped, so this also serves a memo whose
// construction stopped midway.
void release_memo(ContainmentMemo* memo) {
  HostAllocator* allocator = memo->allocator;
  if (memo->relations != nullptr) {
    for (int i = 0; i < memo->effect_count; ++i) release_to(allocator, memo->relations[i]);
    release_to(allocator, memo->relations);
  }
  release_to(allocator, memo->cross_products);
  release_to(allocator, memo);
}

ContainmentMemo* make_memo(const double* x, int p, int effects, HostAllocator* allocator) {
  auto* memo = static_cast<ContainmentMemo*>(allocate_from(allocator, sizeof(ContainmentMemo)));
  if (memo == nullptr) return nullptr;
  memo->allocator = allocator;
  memo->order = p;
  // Widened to 64 bits before multiplying, so a large p cannot overflow int; p = 3 gives 3 * 4 / 2
  // = 6 cells.
  const std::int64_t packed = static_cast<std::int64_t>(p) * (p + 1) / 2;
  memo->cross_products = static_cast<double*>(allocate_from(allocator, packed * sizeof(double)));
  memo->relations = static_cast<std::int32_t**>(allocate_from(allocator, effects * sizeof(std::int32_t*)));
  if (memo->cross_products == nullptr || memo->relations == nullptr) {
    release_memo(memo);
    return nullptr;
  }
  // Set only once the table exists. If a later row fails, release_memo walks all the rows and
  // finds null in those not yet allocated.
  memo->effect_count = effects;
  for (int i = 0; i < effects; ++i) {
    memo->relations[i] = static_cast<std::int32_t*>(allocate_from(allocator, effects * sizeof(std::int32_t)));
    if (memo->relations[i] == nullptr) {
      release_memo(memo);
      return nullptr;
    }
    for (int j = 0; j < effects; ++j) memo->relations[i][j] = kRelationUnknown;
  }
  std::memcpy(memo->cross_products, x, static_cast<std::size_t>(packed) * sizeof(double));
  return memo;
}

}  // namespace

int alloc_containment_memo(DesignDescription* design, const double* x, int p, HostAllocator* allocator) {
  if (design == nullptr || design->effect_count <= 0 || p <= 0 || x == nullptr) return 1;
  if (allocator == nullptr) allocator = module_interface()->main_allocator;
  ContainmentMemo* memo = nullptr;
  for (int i = 0; i < design->effect_count; ++i) {
    ModelEffect& effect = design->effects[i];
    if (effect.piece_count <= 0 || effect.containment_memo != nullptr) continue;
    // Built on the first effect that needs it, so a design without constructed pieces allocates
    // nothing and still returns 0. A failure here leaves no effect changed.
    if (memo == nullptr) {
      memo = make_memo(x, p, design->effect_count, allocator);
      if (memo == nullptr) return 1;
    }
    effect.containment_memo = memo;
  }
  return 0;
}

void free_containment_memo(DesignDescription* design) {
  if (design == nullptr) return;
  ContainmentMemo* memo = nullptr;
  for (int i = 0; i < design->effect_count; ++i) {
    ModelEffect& effect = design->effects[i];
    // The pointer is shared, so one is kept for a single release while all of them are cleared.
    if (memo == nullptr) memo = effect.containment_memo;
    effect.containment_memo = nullptr;
  }
  if (memo != nullptr) release_memo(memo);
}
