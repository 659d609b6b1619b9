// The extension object, the per-group MatrixContext with its memory table and factory, the
// method table, and the release of single objects or of a whole context with all its objects.
#include <qor/matrix/matrix_extension_factory.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "matrix_body.h"

namespace qor::matrix {
namespace {

using abi::MatrixContext;

// Owns what a context hands out: objects from the factory and raw blocks from its memory table.
// Whatever is still listed here when the context goes is freed by destroy_context.
struct ContextState {
  std::vector<MatrixObject*> objects;
  std::unordered_map<void*, uint64_t> blocks;  // mx_alloc blocks still out, with their sizes
  // Negative means no limit.
  int64_t allocation_limit = -1;
  // Sum of the sizes in blocks; the objects and their bodies do not count towards it.
  int64_t allocated = 0;
  int64_t element_limit = kStoredElementLimit;
};

// The extension object with the stored-element limit its contexts start with.
struct ExtensionState {
  HostExtension ext;
  int64_t element_limit = kStoredElementLimit;
};
// create_context and release_extension cast a HostExtension* straight back to ExtensionState*,
// which holds only while ext is the first member.
static_assert(offsetof(ExtensionState, ext) == 0);

// Declared ahead of its definition because release compares against its address and is itself one
// of its entries.
extern const abi::MatrixFactory kFactory;

ContextState* state_of(MatrixContext* ctx) { return static_cast<ContextState*>(ctx->internal); }

// Filled by position, so the order must follow the fields of MatrixMethods. Every object points at
// this one table.
constexpr abi::MatrixMethods kMethods = {
    mx_finish,         mx_free,          mx_set_order,    mx_solve,
    mx_solve_iterative, mx_add_element,  mx_get_element,  mx_inverse_diagonal,
    mx_invert_block,   mx_add_block,     mx_fill,         mx_quadratic_form,
    mx_scale_g,        mx_factor,        mx_dense_rows,   mx_estimability,
    mx_lcl,            mx_selected_inverse, mx_dropped_pivots, mx_fix_pivots,
    mx_load_rows};

// Steps back from the table to the context around it. It works only for the table embedded in a
// context, not for a copy of it.
MatrixContext* context_of(abi::MatrixMemory* table) {
  return reinterpret_cast<MatrixContext*>(reinterpret_cast<char*>(table) -
                                          offsetof(MatrixContext, memory_table));
}

// Blocks come zeroed. A size of 0 still gives a distinct block of one byte, entered and counted as
// 0.
void* context_alloc(abi::MatrixMemory* table, uint64_t size, uint32_t flags) {
  if (!table) return nullptr;
  MatrixContext* ctx = context_of(table);
  if (!ctx->internal) return nullptr;
  ContextState* st = state_of(ctx);
  // Compared with what remains, so no sum can overflow: with a limit of 100 and 60 out, 40 passes
  // and 41 is refused. A limit set below what is out refuses even size 0.
  if (st->allocation_limit >= 0 &&
      static_cast<int64_t>(size) > st->allocation_limit - st->allocated) {
    return nullptr;
  }
  void* block = std::calloc(1, size == 0 ? 1 : size);
  if (!block) return nullptr;
  try {
    // A block that cannot be entered is freed again, since dealloc and destroy_context find blocks
    // only through this map.
    st->blocks.emplace(block, size);
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  st->allocated += static_cast<int64_t>(size);
  return block;
}

void context_dealloc(abi::MatrixMemory* table, void* block) {
  if (!table || !block) return;
  MatrixContext* ctx = context_of(table);
  if (!ctx->internal) return;
  ContextState* st = state_of(ctx);
  // A pointer that is not in the map is left alone, so only blocks of this very context are freed.
  auto it = st->blocks.find(block);
  if (it == st->blocks.end()) return;
  st->allocated -= static_cast<int64_t>(it->second);
  st->blocks.erase(it);
  std::free(block);
}

// Leaves the context's object list as it is; a caller that keeps the context must erase the entry.
void destroy_object(MatrixObject* m) {
  delete body_of(m);
  delete m;
}

void destroy_context(MatrixContext* ctx) {
  ContextState* st = state_of(ctx);
  for (MatrixObject* m : st->objects) destroy_object(m);
  for (auto& [block, size] : st->blocks) std::free(block);
  delete st;
  delete ctx;
}

// The cell holds either the context itself or one of its objects; comparing addresses tells which.
// On success the cell is null.
int32_t release(MatrixContext* ctx, void* cell) {
  if (!ctx || !cell) return abi::kMatrixMissing;
  // Checked before internal is cast: a context made by another factory keeps something else there.
  if (ctx->factory != &kFactory || !ctx->internal) return abi::kMatrixMissing;
  void*& held = *static_cast<void**>(cell);
  if (!held) return abi::kMatrixOk;
  if (held == ctx) {
    // Cleared first, because the cell may lie in a block that destroy_context frees.
    held = nullptr;
    destroy_context(ctx);
    return abi::kMatrixOk;
  }
  ContextState* st = state_of(ctx);
  // Searched by address, so the handle is not dereferenced unless this context lists it.
  auto it = std::find(st->objects.begin(), st->objects.end(), static_cast<MatrixObject*>(held));
  if (it == st->objects.end()) return abi::kMatrixMissing;
  destroy_object(*it);
  st->objects.erase(it);
  held = nullptr;
  return abi::kMatrixOk;
}

int32_t create(MatrixContext* ctx, MatrixObject** cell, int32_t order, abi::MatrixKind kind) {
  if (!ctx || !ctx->internal || !cell) return abi::kMatrixMissing;
  if (order < 0) return abi::kMatrixBadOrder;
  // The routines called through the tables return codes, so a failed allocation in here must end
  // as kMatrixNoMemory.
  return guarded([&]() -> int32_t {
    auto* m = new MatrixObject{};
    m->internal = new MatrixBody{};
    m->methods = &kMethods;
    m->context = ctx;
    m->kind = kind;
    m->order = order;
    m->fixed_columns = -1;
    // A sparse matrix has to be assembled and finished first; a dense or diagonal one has its zero
    // values at once and counts as changed.
    m->state = kind == abi::kMatrixSparse ? abi::kMatrixStateAssembling : abi::kMatrixStateChanged;
    if (kind != abi::kMatrixSparse) {
      const int64_t n = order;
      // Order 3 takes 6 elements dense and 3 diagonal. The product is formed in 64 bits, as order
      // 100000 already needs 5000050000.
      body_of(m)->block.assign(kind == abi::kMatrixDense ? n * (n + 1) / 2 : n, 0.0);
    }
    // After the block is sized, since the public fields point into the body's arrays.
    publish_fields(m);
    try {
      // Listed before the caller gets it, so every object handed out is owned by the context. On
      // failure the cell stays untouched.
      state_of(ctx)->objects.push_back(m);
    } catch (...) {
      destroy_object(m);
      throw;
    }
    *cell = m;
    return abi::kMatrixOk;
  });
}

int32_t create_sparse(MatrixContext* ctx, MatrixObject** cell, int32_t order) {
  return create(ctx, cell, order, abi::kMatrixSparse);
}
int32_t create_dense(MatrixContext* ctx, MatrixObject** cell, int32_t order) {
  return create(ctx, cell, order, abi::kMatrixDense);
}
int32_t create_diagonal(MatrixContext* ctx, MatrixObject** cell, int32_t order) {
  return create(ctx, cell, order, abi::kMatrixDiagonal);
}

const abi::MatrixFactory kFactory = {release, create_sparse, create_dense, create_diagonal};

int32_t create_context(HostExtension* ext, MatrixContext** out) {
  if (!out) return abi::kMatrixMissing;
  auto* ctx = new (std::nothrow) MatrixContext{};
  if (!ctx) return abi::kMatrixNoMemory;
  ctx->internal = new (std::nothrow) ContextState{};
  if (!ctx->internal) {
    delete ctx;
    return abi::kMatrixNoMemory;
  }
  // Copied, so a later change on the extension reaches only contexts created after it.
  if (ext) state_of(ctx)->element_limit = reinterpret_cast<ExtensionState*>(ext)->element_limit;
  ctx->factory = &kFactory;
  // This and memory point into the context itself, so a context must not be copied or moved to
  // another address.
  ctx->iteration_callback_cell = &ctx->iteration_callback;
  ctx->memory_table = {context_alloc, context_dealloc};
  ctx->memory = &ctx->memory_table;
  ctx->settings = {MatrixBody::kDefaultTolerance, 1.110223024625157e-10};
  *out = ctx;
  return abi::kMatrixOk;
}

// Contexts already created live on, as they keep no pointer to the extension.
void release_extension(HostExtension* ext) { delete reinterpret_cast<ExtensionState*>(ext); }

}  // namespace

int64_t stored_element_limit(const MatrixObject* m) {
  if (!m || !m->context || !m->context->internal) return kStoredElementLimit;
  return static_cast<const ContextState*>(m->context->internal)->element_limit;
}

}  // namespace qor::matrix

HostExtension* qor_matrix_extension_create() {
  auto* state = new (std::nothrow) qor::matrix::ExtensionState{};
  if (!state) return nullptr;
  HostExtension* ext = &state->ext;
  ext->release = qor::matrix::release_extension;
  // The static_cast makes the compiler check the signature before the reinterpret_cast drops it;
  // callers must cast back to MatrixCreateContext.
  ext->create_context = reinterpret_cast<HostRoutine>(
      static_cast<qor::abi::MatrixCreateContext>(qor::matrix::create_context));
  return ext;
}

int64_t qor_matrix_symbolic_analyses(const qor::abi::MatrixObject* m) {
  return m && m->internal ? static_cast<const qor::matrix::MatrixBody*>(m->internal)->symbolic_analyses
                          : 0;
}

// ensure_factored raises the count before factor_ldl runs, so a failed attempt counts too, while
// values equal to those last factored add nothing.
int64_t qor_matrix_numeric_factorizations(const qor::abi::MatrixObject* m) {
  return m && m->internal
             ? static_cast<const qor::matrix::MatrixBody*>(m->internal)->numeric_factorizations
             : 0;
}

// One solve_many call on a sparse matrix adds at most 1, however many right-hand sides it has;
// dense and diagonal objects stay at 0.
int64_t qor_matrix_factor_solves(const qor::abi::MatrixObject* m) {
  return m && m->internal ? static_cast<const qor::matrix::MatrixBody*>(m->internal)->factor_solves : 0;
}

// Blocks already out are kept and count towards the new limit.
void qor_matrix_set_allocation_limit(qor::abi::MatrixContext* ctx, int64_t bytes) {
  if (ctx && ctx->internal) qor::matrix::state_of(ctx)->allocation_limit = bytes;
}

// Unlike the allocation limit, a negative count becomes 0 and not "no limit". Objects that already
// exist see the new value, as stored_element_limit reads it from the context.
void qor_matrix_set_stored_element_limit(qor::abi::MatrixContext* ctx, int64_t count) {
  if (ctx && ctx->internal) {
    qor::matrix::state_of(ctx)->element_limit =
        std::clamp<int64_t>(count, 0, qor::matrix::kStoredElementLimit);
  }
}

void qor_matrix_set_extension_element_limit(HostExtension* ext, int64_t count) {
  if (ext) {
    reinterpret_cast<qor::matrix::ExtensionState*>(ext)->element_limit =
        std::clamp<int64_t>(count, 0, qor::matrix::kStoredElementLimit);
  }
}
