// The least-squares service: crossproducts accumulated over the usable rows of the
// current design, the derived matrices computed from them on request and kept in a
// linked cache, and the solve for estimates of linear functions.
#include "levelize/least_squares_service.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "design/design_row.h"
#include "host/host_session.h"
#include "host/step_codes.h"
#include "levelize/least_squares_kernels.h"
#include "numeric/numeric_host.h"
#include "numeric/packed_kernels.h"
#include "numeric/vector_kernels.h"
#include "host/message_names.h"

namespace {

// Tolerances are relative to a pivot's own diagonal: a diagonal of 1000 gives about 1.11e-06. The
// cap below takes over once the diagonal passes about 90072.
constexpr double kPivotScale = 1.110223024625157e-09;
constexpr double kPivotCap = 1e-4;
// Compared with 4v(v + 1), the bytes of a packed matrix of order v. The largest order that passes
// is 22937.
constexpr double kSizeGuard = 2104533974.06;

// A node of the cache list, which owns its value. A null value is legal and still counts as a hit,
// so a computation that gave null is not repeated until the cache is freed.
struct CacheEntry {
  std::int32_t code;
  void* value;
  CacheEntry* next;
};

// Callers add straight into these blocks or leave fields unset, so they count on the pool handing
// out zeroed memory.
template <typename T>
T* allocate_zeroed(std::int64_t count) {
  // An order of zero is possible, and the request is then raised to one element so that there is
  // still a block to hold and release.
  if (count < 1) count = 1;
  return static_cast<T*>(numeric_host().allocate(NumericAllocator::main_pool,
                                                 static_cast<std::size_t>(count) * sizeof(T)));
}

// Takes null, so callers can release optional blocks without a test.
void release_block(void* block) {
  if (block != nullptr) numeric_host().release(NumericAllocator::main_pool, block);
}

// Serves both as the entry count of a packed matrix of order n and as the offset where row n
// starts. The diagonal of row i is therefore at packed_size(i) + i, for example 6 + 3 = 9 for row
// 3.
std::int64_t packed_size(std::int64_t n) { return n * (n + 1) / 2; }

// Values go back to the main pool, so a value handed in through kLsStore must have come from
// there. A dependence record also owns its two arrays, but its design pointer is borrowed and is
// left alone.
void release_value(std::int32_t code, void* value) {
  if (code == kLsDependence && value != nullptr) {
    auto* record = static_cast<DependenceRecord*>(value);
    release_block(record->matrix);
    release_block(record->accepted);
  }
  release_block(value);
}

// Returns the node and not the value, so that a caller can tell a cached null from a missing
// entry.
CacheEntry* find_entry(LeastSquaresService& ls, std::int32_t code) {
  for (auto* e = static_cast<CacheEntry*>(ls.cache_list); e != nullptr; e = e->next)
    if (e->code == code) return e;
  return nullptr;
}

// Adds at the tail without looking for the code first. Callers must have checked that it is
// missing, since find_entry would only ever reach the first of two equal codes.
CacheEntry* append_entry(LeastSquaresService& ls, std::int32_t code, void* value) {
  auto* entry = allocate_zeroed<CacheEntry>(1);
  entry->code = code;
  entry->value = value;
  CacheEntry** tail = reinterpret_cast<CacheEntry**>(&ls.cache_list);
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = entry;
  return entry;
}

void free_cache(LeastSquaresService& ls) {
  auto* e = static_cast<CacheEntry*>(ls.cache_list);
  while (e != nullptr) {
    // The link is read before the node that holds it is released.
    CacheEntry* next = e->next;
    release_value(e->code, e->value);
    release_block(e);
    e = next;
  }
  ls.cache_list = nullptr;
}

// The cache takes ownership of the value and releases the one it replaces, so pointers obtained
// earlier for this code become invalid.
void* store_value(LeastSquaresService& ls, std::int32_t code, void* value) {
  if (CacheEntry* e = find_entry(ls, code)) {
    // Storing the pointer that is already cached must not release it.
    if (e->value != value) release_value(code, e->value);
    e->value = value;
  } else {
    append_entry(ls, code, value);
  }
  return value;
}

// The equation count is set while the crossproducts are built, so callers request a matrix first
// and ask for the order afterwards.
std::int32_t order_of(const LeastSquaresService& ls) {
  return ls.equation_count + ls.response_count;
}

// The message and status for a packed matrix too large to address; false then.
bool within_size_guard(std::int64_t v) {
  // The test is done in doubles, so a large order cannot overflow an integer before it is
  // compared.
  if (4.0 * static_cast<double>(v) * (static_cast<double>(v) + 1.0) <= kSizeGuard) return true;
  numeric_host().issue_message(kVariableCatalog, msg::kCodingTooLarge);
  numeric_host().set_step_status(kStatusAfterError);
  return false;
}

// The floor is applied after the cap, so with option bit 1 set the tolerance can exceed 1e-4.
double pivot_tolerance(const LeastSquaresService& ls, double diagonal) {
  double t = std::min(kPivotScale * diagonal, kPivotCap);
  if ((ls.option_flags & 2) != 0) t = std::max(t, ls.tolerance_floor);
  return t;
}

// Sweeps the crossproducts (codes 1 and 12): in place with option bit 0, else on a copy.
void* sweep_crossproducts(LevelizationContext* context, std::int32_t code) {
  LeastSquaresService& ls = context->least_squares;
  // This request comes before the order is read, because building the crossproducts sets the
  // equation count.
  auto* xpx = static_cast<double*>(get_derived_matrix(context, kLsCrossproducts));
  const std::int32_t v = order_of(ls);
  const std::int32_t p = ls.equation_count;
  // A normal run files the swept matrix and the dependence record together. The swept entry can be
  // present alone when it was stored from outside, and then this run is needed only for the
  // record.
  const bool have_swept = find_entry(ls, kLsSwept) != nullptr;
  double* a = xpx;
  if ((ls.option_flags & 1) != 0 && !have_swept) {
    // Sweeping in place saves a second matrix but uses up the crossproducts. Relabelling the node
    // removes them from the cache, so a later request for code 0 reads the rows again instead of
    // getting swept numbers.
    find_entry(ls, kLsCrossproducts)->code = kLsSwept;
  } else {
    // The copy keeps the cached crossproducts intact. It becomes the swept entry unless one exists
    // already.
    a = allocate_zeroed<double>(packed_size(v));
    if (xpx != nullptr) std::memcpy(a, xpx, static_cast<std::size_t>(packed_size(v)) * sizeof(double));
    if (!have_swept) append_entry(ls, kLsSwept, a);
  }
  DependenceRecord* record = nullptr;
  // With a record already cached the pointer stays null, and the sweeps run without recording
  // anything.
  if (find_entry(ls, kLsDependence) == nullptr) {
    record = allocate_zeroed<DependenceRecord>(1);
    record->design = context->design;
    // The record has the full order v, but only the first p pivots are swept, so the accepted
    // flags of the response columns stay 0.
    record->order = v;
    record->matrix = allocate_zeroed<double>(static_cast<std::int64_t>(v) * v);
    record->accepted = allocate_zeroed<std::int32_t>(v);
    record->tolerance = 1e-08;
    append_entry(ls, kLsDependence, record);
  }
  char* status = allocate_zeroed<char>(v + 1);
  // Each pivot starts as not accepted. The extra character allocated is left out of the fill and
  // so ends the string.
  std::memset(status, '0', static_cast<std::size_t>(v));
  double* work = allocate_zeroed<double>(v);
  // Each sweep reduces the diagonals that follow. A column that nearly repeats an earlier one is
  // left close to zero, and a tolerance taken from that remainder would shrink with it and could
  // let the pivot through. An original diagonal of 100 keeps its tolerance at about 1.11e-07.
  double* tolerances = allocate_zeroed<double>(p);  // from the diagonal before any sweep
  for (std::int32_t i = 0; i < p; ++i) tolerances[i] = pivot_tolerance(ls, a[packed_size(i) + i]);
  // Responses are carried along but never used as pivots. After the last sweep the first p entries
  // of each response row hold its estimates, and the lower-right r-by-r part holds the residual
  // crossproducts.
  for (std::int32_t i = 0; i < p; ++i) sweep_and_zero(a, i, v, status, work, tolerances[i], record);
  release_block(tolerances);
  release_block(work);
  release_block(status);
  // Both results are looked up again because either may come from an earlier call and not from
  // this sweep.
  void* result = code == kLsSwept ? find_entry(ls, kLsSwept)->value
                                  : find_entry(ls, kLsDependence)->value;
  if (have_swept) release_block(a);  // a temporary sweep made only for the record
  return result;
}

// Copies the lower-right r-by-r part of a packed matrix of order v.
double* copy_response_part(const double* a, std::int32_t p, std::int32_t r) {
  double* out = allocate_zeroed<double>(packed_size(r));
  // A null matrix gives a block of zeros. With p = 3 and r = 2 the entries (3,3), (4,3) and (4,4)
  // go to positions 0, 1 and 2.
  for (std::int32_t i = 0; i < r && a != nullptr; ++i)
    for (std::int32_t j = 0; j <= i; ++j) out[packed_size(i) + j] = a[packed_index(p + i, p + j)];
  return out;
}

// The model part is what the sweep removed from the response crossproducts: a total of 10 with a
// residual of 4 gives 6. Asking for response 0 makes both requests return the start of their
// packed block, which the loop over all entries needs.
void* model_block(LevelizationContext* context) {
  const std::int32_t r = context->least_squares.response_count;
  auto* residual = static_cast<double*>(get_derived_matrix(context, kLsResidualBlock, {.response = 0}));
  auto* total = static_cast<double*>(get_derived_matrix(context, kLsResponseCrossproducts, {.response = 0}));
  double* out = allocate_zeroed<double>(packed_size(r));
  for (std::int64_t i = 0; i < packed_size(r); ++i) out[i] = total[i] - residual[i];
  return out;
}

double* inverse_factor(LevelizationContext* context) {
  LeastSquaresService& ls = context->least_squares;
  auto* factor = static_cast<double*>(get_derived_matrix(context, kLsCholesky));
  if (factor == nullptr) return nullptr;
  const std::int32_t v = order_of(ls);
  // The inverse works in place, so it runs on a copy and the cached Cholesky factor stays usable.
  double* copy = allocate_zeroed<double>(packed_size(v));
  std::memcpy(copy, factor, static_cast<std::size_t>(packed_size(v)) * sizeof(double));
  double* work = allocate_zeroed<double>(v);
  // Only the leading p-by-p part is inverted. The response rows of the copy keep the values of the
  // factor.
  packed_gauss_jordan_inverse(copy, ls.equation_count, work, kPivotScale);
  release_block(work);
  return copy;
}

// Adds the current row (design columns, then responses) with weight w.
void accumulate_design_row(LevelizationContext* context, double* row, double* xpx, double w) {
  LeastSquaresService& ls = context->least_squares;
  // The design columns fill the first p places of the row, and the responses follow from place p,
  // the same order as in the packed matrix.
  compute_design_row(context, context->row_continuous, context->row_levels, row);
  for (std::int32_t j = 0; j < ls.response_count; ++j)
    row[ls.equation_count + j] = ls.response_buffer[j];
  ls.rows_accumulated += packed_rank1_update(row, order_of(ls), w, xpx);
}

// The column of effect e in the current row, or -1 when the row has none there.
std::int32_t indicator_column(const DesignDescription& d, std::int32_t e) {
  const ModelEffect& effect = d.effects[e];
  const std::int32_t index = d.row_states[e].combination_index;
  // An effect without class variables has a fixed column. With class variables the current
  // combination picks the column: first column 4 and combination 2 give column 6.
  if (effect.class_count == 0) return effect.column_count > 0 ? effect.first_column : -1;
  if (index < 0 || index >= effect.combination_count) return -1;
  return effect.first_column + index;
}

// Adds the current row when every effect has one indicator column with value u_i.
void accumulate_indicator_row(LevelizationContext* context, double* xpx, double w) {
  // Each effect has at most one nonzero column in the row, so only pairs of effects are visited
  // and the cost does not grow with the number of design columns.
  LeastSquaresService& ls = context->least_squares;
  const DesignDescription& d = *context->design;
  const std::int32_t p = ls.equation_count;
  for (std::int32_t i = 0; i < d.effect_count; ++i) {
    const std::int32_t ci = indicator_column(d, i);
    if (ci < 0) continue;
    // The covariate product is the value in the indicator column. Values 2 and 3 with weight 0.5
    // add 2 * 0.5 * 3 = 3 to the entry of the two columns.
    const double ui = d.row_states[i].covariate_product;
    for (std::int32_t j = 0; j <= i; ++j) {
      const std::int32_t cj = indicator_column(d, j);
      if (cj >= 0) xpx[packed_index(ci, cj)] += ui * w * d.row_states[j].covariate_product;
    }
  }
  // Response i occupies packed row p + i: first its products with the design columns, then those
  // with responses up to itself.
  for (std::int32_t i = 0; i < ls.response_count; ++i) {
    const double yi = ls.response_buffer[i];
    for (std::int32_t j = 0; j < d.effect_count; ++j) {
      const std::int32_t cj = indicator_column(d, j);
      if (cj >= 0) xpx[packed_index(p + i, cj)] += d.row_states[j].covariate_product * yi * w;
    }
    for (std::int32_t j = 0; j <= i; ++j)
      xpx[packed_index(p + i, p + j)] += ls.response_buffer[j] * yi * w;
  }
  // A row whose weight was set to zero is counted here as well, although it adds nothing to the
  // sums.
  ++ls.rows_accumulated;
}

// A full-rank design or one with pieces does not fit the one-column-per-effect shortcut, so its
// rows have to be built in full.
bool needs_design_rows(const DesignDescription* d) {
  return d != nullptr && ((d->flags & kDesignFullRank) != 0 || d->piece_count > 0);
}

}  // namespace

// Makes one complete pass over the rows and hands the matrix to the caller, normally the cache. It
// returns null when the order fails the size guard, before anything is allocated.
double* least_squares_crossproducts(LevelizationContext* context) {
  LevelizationContext& c = *context;
  LeastSquaresService& ls = c.least_squares;
  ls.equation_count = c.design != nullptr ? c.design->column_total : 0;
  const std::int32_t v = order_of(ls);
  if (!within_size_guard(v)) return nullptr;
  const bool design_rows = needs_design_rows(c.design);
  double* xpx = allocate_zeroed<double>(packed_size(v));
  double* row = design_rows ? allocate_zeroed<double>(v) : nullptr;
  ls.rows_accumulated = 0;
  // Without both row closures no pass is made, and the result is a matrix of zeros.
  if (c.begin_closure.routine != nullptr && c.next_row_closure.routine != nullptr) {
    c.begin_closure.routine(context);
    while (c.next_row_closure.routine(context) != 0) {
      double weight = 1.0;
      // A zero return from the weight or response closure drops the row entirely. With no weight
      // closure each row has weight 1.
      if (ls.fetch_weight.routine != nullptr && ls.fetch_weight.routine(context, &weight) == 0)
        continue;
      // The negated comparison also catches a NaN weight, which compares false and becomes 0
      // instead of spreading through the sums.
      if (!(weight > ls.weight_threshold)) weight = 0.0;
      if (ls.fetch_responses.routine != nullptr &&
          ls.fetch_responses.routine(context, ls.response_buffer) == 0)
        continue;
      // Without a design the row is still read, but nothing is accumulated from it.
      if (design_rows)
        accumulate_design_row(context, row, xpx, weight);
      else if (c.design != nullptr)
        accumulate_indicator_row(context, xpx, weight);
    }
  }
  release_block(row);
  return xpx;
}

// Factors the whole matrix of order v, responses included. Null means missing crossproducts, an
// order of zero or a failed size guard.
double* least_squares_cholesky(LevelizationContext* context) {
  LeastSquaresService& ls = context->least_squares;
  auto* xpx = static_cast<double*>(get_derived_matrix(context, kLsCrossproducts));
  const std::int32_t v = order_of(ls);
  if (xpx == nullptr || v == 0) return nullptr;
  if (!within_size_guard(v)) return nullptr;
  double* factor = allocate_zeroed<double>(packed_size(v));
  std::memcpy(factor, xpx, static_cast<std::size_t>(packed_size(v)) * sizeof(double));
  // Rows are factored in order from the top. The tolerance comes from the original crossproducts,
  // because the factor is being overwritten.
  for (std::int32_t i = 0; i < v; ++i)
    cholesky_packed_row(i, factor, kPivotScale * xpx[packed_size(i) + i]);
  return factor;
}

double* least_squares_cross_block(LevelizationContext* context) {
  LeastSquaresService& ls = context->least_squares;
  auto* swept = static_cast<double*>(get_derived_matrix(context, kLsSwept));
  const std::int32_t p = ls.equation_count, r = ls.response_count;
  double* block = allocate_zeroed<double>(static_cast<std::int64_t>(r) * p);
  // Packed row p + i begins with the p design columns, so one contiguous copy takes the estimates
  // of response i. With p = 3, response 1 is row 4, and its entries 10 to 12 become the second row
  // of the block.
  for (std::int32_t i = 0; i < r && swept != nullptr; ++i)
    std::memcpy(block + static_cast<std::int64_t>(i) * p, swept + packed_size(p + i),
                static_cast<std::size_t>(p) * sizeof(double));
  return block;
}

// The block is copied as the sweep left it, without any factoring.
double* least_squares_response_factor(LevelizationContext* context) {
  LeastSquaresService& ls = context->least_squares;
  return copy_response_part(static_cast<double*>(get_derived_matrix(context, kLsSwept)),
                            ls.equation_count, ls.response_count);
}

// Needs the unswept matrix. After an in-place sweep that request causes another pass over the
// rows.
double* least_squares_response_crossproducts(LevelizationContext* context) {
  LeastSquaresService& ls = context->least_squares;
  return copy_response_part(static_cast<double*>(get_derived_matrix(context, kLsCrossproducts)),
                            ls.equation_count, ls.response_count);
}

// For functions L and swept matrix S this forms L S L', sweeps it to get its inverse, and combines
// that with the estimates L b. Each call computes afresh and returns a new block that the caller
// owns. Unusable arguments give an empty, zeroed result and not null.
LeastSquaresSolution* least_squares_solve(LevelizationContext* context, const double* functions,
                                          std::int32_t k, std::int32_t response,
                                          const char* letters) {
  LeastSquaresService& ls = context->least_squares;
  const std::int32_t p = ls.equation_count, r = ls.response_count;
  // A negative response asks for all of them. Otherwise g is 1 and a single response is used.
  const std::int32_t g = response < 0 ? r : 1;
  auto* swept = static_cast<double*>(get_derived_matrix(context, kLsSwept));
  auto* result = allocate_zeroed<LeastSquaresSolution>(1);
  if (swept == nullptr || functions == nullptr || k < 1 || g < 1 || response >= r) return result;
  if (letters == nullptr) letters = "";
  double* a = allocate_zeroed<double>(packed_size(k));
  // One work area serves both quadratic forms, the first over vectors of length p and the second
  // over length k.
  double* work = allocate_zeroed<double>(std::max(p, k));
  packed_xtax(swept, p, functions, k, a, work, 0);
  // The letters are read twice because 'v' wants L S L' before the sweep below destroys it, while
  // the rank and the quadratic form exist only afterwards. The null test keeps a repeated letter
  // from allocating twice.
  for (const char* l = letters; *l != '\0'; ++l) {
    if (*l == 'e') result->count = g * k;
    if (*l == 'v' && result->covariance == nullptr) {
      result->count = g * k;
      result->covariance = allocate_zeroed<double>(packed_size(static_cast<std::int64_t>(g) * k));
      std::memcpy(result->covariance, a, static_cast<std::size_t>(packed_size(k)) * sizeof(double));
    }
  }
  char* status = allocate_zeroed<char>(k + 1);
  std::memset(status, '0', static_cast<std::size_t>(k));
  // As with the design pivots, all tolerances are fixed before the first sweep. The option floor
  // is not applied here.
  std::vector<double> tolerances(static_cast<std::size_t>(k));
  for (std::int32_t i = 0; i < k; ++i)
    tolerances[i] = std::min(kPivotScale * a[packed_size(i) + i], kPivotCap);
  for (std::int32_t i = 0; i < k; ++i) numeric_host().sweep_pivot(a, i, k, status, work, tolerances[i]);
  std::int32_t rank = 0;
  for (std::int32_t i = 0; i < k; ++i) {
    if (status[i] == '1') {
      ++rank;
      continue;
    }
    // A rejected function depends on the earlier ones. Clearing its row and column keeps it out of
    // the quadratic form, which then has as many degrees of freedom as the rank.
    for (std::int32_t j = 0; j < k; ++j) a[packed_index(i, j)] = 0.0;
  }
  auto* block = static_cast<double*>(get_derived_matrix(context, kLsEstimateBlock, {.response = 0}));
  double* estimates = allocate_zeroed<double>(static_cast<std::int64_t>(g) * k);
  for (std::int32_t gi = 0; gi < g; ++gi) {
    const std::int32_t y = response < 0 ? gi : response;
    // Each estimate is the product of function row j with the estimates of response y, stored
    // response by response.
    for (std::int32_t j = 0; j < k; ++j)
      estimates[gi * k + j] = dot_product(functions + static_cast<std::int64_t>(j) * p,
                                          block + static_cast<std::int64_t>(y) * p, p);
  }
  for (const char* l = letters; *l != '\0'; ++l) {
    if (*l == 'd') result->rank = rank;
    if (*l == 's' && result->swept == nullptr) {
      result->swept = allocate_zeroed<double>(packed_size(g));
      // Gives E' A E, where A is now the inverse of L S L'. One function with estimate 6 and L S
      // L' = 4 gives 36 / 4 = 9.
      packed_xtax(a, k, estimates, g, result->swept, work, 0);
    }
    if (*l == 'e' && result->estimates == nullptr) {
      result->count = k;
      result->estimates = allocate_zeroed<double>(static_cast<std::int64_t>(g) * k);
      std::memcpy(result->estimates, estimates, static_cast<std::size_t>(g) * k * sizeof(double));
    }
  }
  release_block(estimates);
  release_block(status);
  release_block(work);
  release_block(a);
  return result;
}

// Accepts a partly filled solution, because fields whose letter was not asked for are still null.
void free_least_squares_solution(LeastSquaresSolution* solution) {
  if (solution == nullptr) return;
  release_block(solution->swept);
  release_block(solution->estimates);
  release_block(solution->covariance);
  release_block(solution);
}

void* get_derived_matrix(LevelizationContext* context, std::int32_t code,
                         const DerivedRequest& request) {
  LeastSquaresService& ls = context->least_squares;
  // Freeing, storing and solving are handled before the look-up, so none of them can be answered
  // from the cache. A solve depends on its arguments and is not kept.
  if (code == kLsFreeCache) {
    free_cache(ls);
    return nullptr;
  }
  if (code == kLsStore) return store_value(ls, request.store_code, request.store_value);
  if (code == kLsSolve)
    return least_squares_solve(context, request.functions, request.function_count,
                               request.response, request.letters);
  const std::int32_t diagonal = std::max(request.response, 0);
  // The cache keeps whole matrices, while the caller gets a pointer into one at the requested
  // response and must not release it. Response 2 with 5 equations starts at offset 10 of the
  // estimate block. In a packed block its diagonal is at 3 + 2 = 5.
  auto answer = [&](void* value) -> void* {
    if (value == nullptr) return nullptr;
    switch (code) {
      case kLsEstimateBlock:
        return static_cast<double*>(value) + static_cast<std::int64_t>(diagonal) * ls.equation_count;
      case kLsResidualBlock:
      case kLsResponseCrossproducts:
      case kLsModelBlock:
        return static_cast<double*>(value) + packed_size(diagonal) + diagonal;
      default:
        return value;
    }
  };
  if (CacheEntry* e = find_entry(ls, code)) return answer(e->value);
  void* value = nullptr;
  switch (code) {
    case kLsCrossproducts: value = least_squares_crossproducts(context); break;
    case kLsCholesky: value = least_squares_cholesky(context); break;
    case kLsSwept:
    // The sweep files its own entries, so it returns directly. Going on to the append below would
    // add a second node for the same code.
    case kLsDependence: return sweep_crossproducts(context, code);
    case kLsEstimateBlock: value = least_squares_cross_block(context); break;
    case kLsInverseFactor: value = inverse_factor(context); break;
    case kLsResidualBlock: value = least_squares_response_factor(context); break;
    case kLsResponseCrossproducts: value = least_squares_response_crossproducts(context); break;
    case kLsModelBlock: value = model_block(context); break;
    default: return nullptr;
  }
  // Appended only after the computation, which may itself have added the matrices it needed.
  append_entry(ls, code, value);
  return answer(value);
}

void install_least_squares_closures(LeastSquaresService* service) {
  // The position in this table is the closure's index in the service. The cast erases the
  // signatures, so a caller must convert back to the routine's real type before calling it.
  const HostRoutine routines[6] = {
      reinterpret_cast<HostRoutine>(&least_squares_crossproducts),
      reinterpret_cast<HostRoutine>(&least_squares_cholesky),
      reinterpret_cast<HostRoutine>(&least_squares_cross_block),
      reinterpret_cast<HostRoutine>(&least_squares_response_factor),
      reinterpret_cast<HostRoutine>(&least_squares_response_crossproducts),
      reinterpret_cast<HostRoutine>(&least_squares_solve),
  };
  for (int i = 0; i < 6; ++i) {
    // The old closure is released before its slot is filled again, so a repeated install does not
    // leave the earlier one behind.
    free_module_closure(&service->service_closures[i]);
    make_module_closure(routines[i], &service->service_closures[i]);
  }
}
