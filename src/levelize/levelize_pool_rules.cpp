// The chunk-size rule and the worker message mapping of the threaded levelization.
#include "levelize/levelize_pool_rules.h"

#include <algorithm>
#include <limits>

#include "qor/abi/host_interface.h"

namespace {

// Turns row, memory and thread counts into chunk sizes, and worker failures into message numbers,
// keeping no state of its own. Both sizing functions give 0 for thread counts or sizes that are
// not positive and otherwise weigh the rows against the memory, saturating or widening the
// products that could overflow.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::int64_t memory_bytes(std::int64_t units) {
  if (units <= 0) return 0;
  // Saturates instead of overflowing, so a huge memory figure still counts as plenty.
  return units > kInt64Max / 256 ? kInt64Max : units * 256;
}

std::int32_t clamp_rows(std::int64_t rows) {
  return static_cast<std::int32_t>(std::min(rows, kInt32Max));
}

}  // namespace

std::int32_t rows_per_chunk(const ChunkSizeInputs& in) {
  if (in.threads <= 0 || in.record_size <= 0) return 0;
  const std::int64_t mem = memory_bytes(in.memory_units);
  const std::int64_t per_row = in.record_size + (in.row_hook ? std::max(in.class_count, 0) : 0);
  const std::int64_t s = static_cast<std::int64_t>(in.threads) * per_row;  // bytes per chunk row
  if (in.reread_options || in.previous == 0) {
    const std::int64_t n = in.observations;
    const std::int64_t t = in.threads;
    // With t = 4, n = 100000 wants 100000 / 8 = 12500 rows and n = 400000 wants 400000 / 16 =
    // 25000. The floor of 20 wins even over the memory limit.
    const std::int64_t wanted = n < 1 ? 1000 : n < 200000 ? n / (2 * t) : n / (4 * t);
    const std::int64_t fitting = mem / 5 / s;  // mem / (5 S) without forming 5 S
    return clamp_rows(std::max<std::int64_t>(std::min(wanted, fitting), 20));
  }
  std::int64_t rows = in.previous;
  // When not even one row fits, mem / s is 0 and the return below still gives 1.
  if (rows > 0 && rows > mem / s) rows = mem / s;
  return clamp_rows(rows > 0 ? rows : 1);
}

std::int32_t combination_chunk_rows(std::int32_t rows_per_chunk, std::int64_t memory_units, std::int32_t threads,
                                    std::int32_t stride) {
  if (threads <= 0 || stride <= 0) return 0;
  const __int128 per_row = static_cast<__int128>(threads) * stride;
  const __int128 available = static_cast<__int128>(102) * std::max<std::int64_t>(memory_units, 0);
  if (static_cast<__int128>(rows_per_chunk) * per_row <= available) return rows_per_chunk;
  // The quotient is below rows_per_chunk here, so narrowing it loses nothing; no minimum applies,
  // so it can be 0.
  return clamp_rows(static_cast<std::int64_t>(available / per_row));
}

std::int32_t trap_message_code(std::int32_t trap_code) {
  if (trap_code >= 1 && trap_code <= 9) return trap_code + 42;
  switch (trap_code) {
    case 11: return 52;
    case 12: return 53;
    case 13: return 54;
    default: return 55;
  }
}

std::int32_t failure_message_code(std::uint32_t done_status) {
  return done_status == kEventFailure ? 56 : 55;
}
