// Creates the matrix context of a BY group and everything the fit allocates from it: block
// objects, equation objects, vectors and the hold flags. Every object goes with the context
// at the next group's set-up or at the end of the step.
#include "mme/group_objects.h"

#include <cstring>
#include <limits>

#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host/step_codes.h"
#include "parse/statements/statement_records.h"
#include "mme/relative_factor.h"
#include "qor/abi/matrix_extension.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/progress_notes.h"
#include "state/step_options.h"

namespace {

namespace abi = qor::abi;

abi::MatrixContext* context_of(const GroupWork& work) {
  return work.matrix_context;
}

using CreateBlock = std::int32_t (*)(abi::MatrixContext*, abi::MatrixObject**, std::int32_t);

// A null factory method, a nonzero code and a zero code that leaves no object each end the step,
// so callers store the result without a test. This relies on end_step_on_matrix_code not
// returning, because the next lines call and return what was just tested.
abi::MatrixObject* create_object(abi::MatrixContext* context, CreateBlock create, std::int32_t order) {
  abi::MatrixObject* object = nullptr;
  if (create == nullptr) end_step_on_matrix_code(abi::kMatrixMissing);
  const std::int32_t code = create(context, &object, order);
  if (code != 0) end_step_on_matrix_code(code);
  if (object == nullptr) end_step_on_matrix_code(abi::kMatrixMissing);
  return object;
}

// A count of zero or less is raised to one element, since matrix_alloc treats a request of 0 bytes
// as out of memory. A term with no columns (q = 0) therefore still gets a valid pointer.
template <typename T>
T* alloc_matrix_array(GroupWork& work, std::int64_t count) {
  return static_cast<T*>(matrix_alloc(work, static_cast<std::int64_t>(sizeof(T)) * (count > 0 ? count : 1)));
}

// Derivative matrices of n x m doubles: more than 2147483647 elements, or more than 2^64
// bytes, are reported (each its own message) and end the step.
void check_derivative_size(std::int64_t n, std::int64_t m) {
  if (n == 0 || m == 0) return;
  // The product is taken in long double so that it cannot wrap before it is compared. With n =
  // 50000 and m = 50000 it is 2.5e9 elements, over the limit, but only 2e10 bytes, so the message
  // is kTooManyElements.
  const long double elements = static_cast<long double>(n) * static_cast<long double>(m);
  if (elements <= std::numeric_limits<std::int32_t>::max()) return;
  const long double bytes = 8.0L * elements;
  const bool beyond_address_space = bytes > 18446744073709551616.0L;
  host_issue_message(kCatalog, beyond_address_space ? msg::kTooManyBytes : msg::kTooManyElements);
  end_step(kStatusAfterError);
}

}  // namespace

// Draws zeroed memory from the current matrix context, so replace_matrix_context must have run
// first. A missing context or allocator, a size of 0 or less and a failed request all end the step
// with kOutOfMemory, which is why callers do not check for null.
void* matrix_alloc(GroupWork& work, std::int64_t bytes) {
  abi::MatrixContext* context = context_of(work);
  void* block = nullptr;
  if (context != nullptr && context->memory != nullptr && context->memory->mx_alloc != nullptr && bytes > 0) {
    block = context->memory->mx_alloc(context->memory, static_cast<std::uint64_t>(bytes), abi::kMatrixAllocZeroed);
  }
  if (block == nullptr) end_step(kOutOfMemory);
  return block;
}

// Can be called when no context exists: the relative factor is still released, then the function
// returns. Otherwise the pointers into the context's memory are cleared after it goes, so that the
// next group cannot read freed blocks.
void release_matrix_context(GroupWork& work, GroupResults& results) {
  release_relative_factor();
  abi::MatrixContext* context = context_of(work);
  if (context == nullptr) return;
  // The iteration-callback cell holds a plain routine or nothing: it is emptied before the
  // context goes, so no release sees a stale callback.
  context->iteration_callback = nullptr;
  // The release gets the address of a local copy, so whatever it writes there does not reach
  // work.matrix_context, which is cleared separately below.
  void* cell = context;
  context->factory->mx_release(context, &cell);
  work.matrix_context = nullptr;
  work.mme_matrix = work.xx_matrix = work.zz_matrix = nullptr;
  work.g_block_objects = work.r_block_objects = nullptr;
  work.hold_flags = nullptr;
  results.covparm_values = work.covparm_work = nullptr;
  work.rhs = results.solution = results.random_solution = results.c_inverse_diagonal = nullptr;
  work.rhs_rounding = work.shift_column = work.shifted_rhs = nullptr;
  work.shift_pending = work.shifted_sums = 0;
  work.repeated_record_counts = nullptr;
}

// The old context goes first, which also empties the pointers that depended on it. The new one is
// stored in the work state only after its settings are filled in, and a zero code without a
// context is reported as kMatrixMissing.
void replace_matrix_context(const StepOptions& options, GroupWork& work, GroupResults& results) {
  release_matrix_context(work, results);
  abi::MatrixContext* context = nullptr;
  const std::int32_t code = abi::matrix_create_context(work.matrix_extension, &context);
  if (code != 0 || context == nullptr) end_step_on_matrix_code(code != 0 ? code : abi::kMatrixMissing);
  context->settings.singular = options.singular;
  context->settings.singchol = options.singchol;
  context->threaded = options.performance != nullptr && options.performance->thread_levelize ? 1 : 0;
  context->progress_callback = &report_solver_progress;
  work.matrix_context = context;
}

// Slots count (term, group) pairs in layout order, the order walk_g_block_columns relies on. Terms
// with 2 and 3 groups take 5 slots, and the second term starts at slot 2. Subjects add no slots
// because they share their group's block.
void create_cov_block_objects(GroupWork& work, const CovParameterLayout& layout) {
  abi::MatrixContext* context = context_of(work);
  std::int64_t g_count = 0;
  for (const CovTermLayout& term : layout.terms) g_count += term.group_count;
  work.g_block_objects = nullptr;
  if (g_count > 0) {
    work.g_block_objects = alloc_matrix_array<abi::MatrixObject*>(work, g_count);
    walk_term_groups(layout, [&](std::size_t, const CovTermLayout& term, std::int32_t, std::size_t k) {
      // The slot stays null from the zeroed allocation, and returning true lets the walk go on to
      // the next pair.
      if (term.storage == GBlockStorage::none) return true;
      // A diagonal block holds t values and a dense one t(t+1)/2: at order 200 that is 200 against
      // 20100.
      const CreateBlock create = term.storage == GBlockStorage::diagonal ? context->factory->mx_create_diagonal_block
                                                                         : context->factory->mx_create_dense_block;
      work.g_block_objects[k] = create_object(context, create, term.block_order);
      return true;
    });
  }
  work.r_block_objects = nullptr;
  if (layout.has_repeated) {
    const RepeatedLayout& r = layout.repeated;
    work.r_block_objects = alloc_matrix_array<abi::MatrixObject*>(work, r.group_count);
    for (std::int32_t g = 0; g < r.group_count; ++g) {
      work.r_block_objects[g] = create_object(context, context->factory->mx_create_dense_block, r.block_order);
    }
    work.repeated_record_counts =
        alloc_matrix_array<std::int32_t>(work, static_cast<std::int64_t>(r.subject_count) * r.group_count);
  }
}

// Gives each vector one element per covariance parameter and returns how many parameters are held.
// Without a PARMS statement the flags stay zero and the result is 0.
std::int32_t allocate_parameter_vectors(const StepOptions& options, GroupWork& work, GroupResults& results, const CovParameterLayout& layout) {
  const std::int32_t total = layout.total;
  results.covparm_values = alloc_matrix_array<double>(work, total);
  work.covparm_work = alloc_matrix_array<double>(work, total);
  ParameterBlock& block = *work.parameter_block;
  block.free_values = alloc_matrix_array<double>(work, total);
  block.lower_bounds = alloc_matrix_array<double>(work, total);
  block.upper_bounds = alloc_matrix_array<double>(work, total);
  block.link_partners = alloc_matrix_array<std::int32_t>(work, total);
  block.link_weights = alloc_matrix_array<double>(work, total);
  block.gradient_copy = alloc_matrix_array<double>(work, total);
  work.hold_flags = alloc_matrix_array<std::uint8_t>(work, total);
  const ParmsStatement* parms = options.parms;
  if (parms == nullptr) return 0;
  // A negative count means that all parameters are held, so the list is not read.
  if (parms->held_count < 0) {
    std::memset(work.hold_flags, 1, static_cast<std::size_t>(total));
    return total;
  }
  std::int32_t held = 0;
  for (std::int32_t i = 0; parms->held != nullptr && i < parms->held_count; ++i) {
    const double k = parms->held[i];
    // Written as a negated range test so that a NaN is skipped too, before the cast to an integer.
    // Positions count from 1, and a fraction is cut off: 2.7 sets flag 1, the second parameter.
    if (!(k >= 1 && k <= total)) continue;
    std::uint8_t& flag = work.hold_flags[static_cast<std::int32_t>(k) - 1];
    // Repeats count once: with 4 parameters, the list 2, 2, 9 returns 1.
    if (flag == 0) ++held;
    flag = 1;
  }
  return held;
}

// Needs the group's context, p, q and optimized parameter count to be set already. Pointers are
// emptied first, so whatever the options or a zero dimension leave out stays null.
void create_equation_objects(const StepOptions& options, GroupWork& work, GroupResults& results) {
  abi::MatrixContext* context = context_of(work);
  const std::int64_t p = work.p;
  const std::int64_t q = work.q;
  const std::int64_t n = p + q;
  const std::int64_t m = work.optimized_param_count;
  work.mme_matrix = work.xx_matrix = work.zz_matrix = nullptr;
  results.c_inverse_diagonal = work.rhs = results.solution = results.random_solution = nullptr;
  work.rhs_rounding = work.shift_column = work.shifted_rhs = nullptr;
  work.shift_pending = work.shifted_sums = 0;
  RowWorkspace& row = *work.row_workspace;
  // release_matrix_context does not touch this workspace, so the reset drops the pointers left
  // from the previous group.
  row = RowWorkspace{};
  const bool iterative_only = options.blup && options.blup_method == BlupMethod::kIod;  // IOD solves over the data
  if (!iterative_only && n > 0) {
    auto* c = create_object(context, context->factory->mx_create_sparse, static_cast<std::int32_t>(n));
    c->fixed_columns = static_cast<std::int32_t>(p);
    c->proc_state = nullptr;  // the iterative solve hands its own context to the callback
    work.mme_matrix = c;
  }
  if (!options.blup) {
    if (p > 0) {
      work.xx_matrix = create_object(context, context->factory->mx_create_sparse, static_cast<std::int32_t>(p));
    }
    if (q > 0) {
      work.zz_matrix = create_object(context, context->factory->mx_create_sparse, static_cast<std::int32_t>(q));
    }
    if (n > 0) {
      results.c_inverse_diagonal = alloc_matrix_array<double>(work, n);
      row.zero_vector = alloc_pool_array<double>(work.group_pool, n);
      // Must come before the two allocations below, which both have this size: n = 300000 with m =
      // 8000 gives 2.4e9 elements and ends the step here.
      check_derivative_size(n, m);
      row.derivative_matrices[0] = alloc_matrix_array<double>(work, n * m);
      row.derivative_matrices[1] = alloc_matrix_array<double>(work, n * m);
      row.work_vectors[0] = alloc_matrix_array<double>(work, n);
      row.work_vectors[1] = alloc_matrix_array<double>(work, n);
    }
    row.working_variates = alloc_matrix_array<double>(work, m);
  }
  if (!iterative_only) row.random_param_map = alloc_matrix_array<std::int32_t>(work, q);
  if (n > 0) {
    work.rhs = alloc_matrix_array<double>(work, n);
    if (options.repeated_statement != nullptr) {
      work.rhs_rounding = alloc_matrix_array<double>(work, n);
      std::memset(work.rhs_rounding, 0, sizeof(double) * static_cast<std::size_t>(n));
      work.shift_column = alloc_matrix_array<double>(work, n);
    }
    // The builds without the REPEATED structure (those of the preliminary variances, too).
    if (p > 0) work.shifted_rhs = alloc_matrix_array<double>(work, n);
    results.solution = alloc_matrix_array<double>(work, n);
    // A view into solution, not an allocation of its own: with p = 3, random_solution[0] is
    // solution[3]. With q = 0 it points past the last element and must not be read.
    results.random_solution = results.solution + p;
  }
  // The two arrays and record_capacity share the length n + 2 and must change together.
  row.record_indexes = alloc_matrix_array<std::int32_t>(work, n + 2);
  row.record_values = alloc_matrix_array<double>(work, n + 2);
  row.record_capacity = static_cast<std::int32_t>(n + 2);
}
