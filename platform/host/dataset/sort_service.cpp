// Stable sort of fixed-length records by a double key. Keys order as BY values do: missing
// values first ("._", ".", ".A" .. ".Z"), then numbers ascending; equal keys keep their order.

#include "dataset/sort_service.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "dataset/record_file.h"
#include "qor/abi/missing_value.h"

namespace qor::host::dataset {

namespace {

// Loads all records of the input file into memory and appends them to the output file in key
// order. run_sort lets the request's closures run first, then checks the descriptions, copies the
// keys out and sorts an index over them, so each record is copied only when it is written. The
// file keeps no state between calls; every failure comes back as one of these negative codes.
constexpr std::int32_t kSortBadRequest = -10;
constexpr std::int32_t kSortDriverFailed = -11;
constexpr std::int32_t kSortReadFailed = -12;
constexpr std::int32_t kSortWriteFailed = -13;

// Kinds fall by one per letter from kMissingByteA, so .A ranks 2 and .Z 27; any other kind, the
// plain "." included, ranks 1.
int missing_rank(double v) {
  const int kind = missing_kind(v);
  if (kind == kMissingByteUnderscore) return 0;
  if (kind <= kMissingByteA && kind > kMissingByteA - 26) return 2 + (kMissingByteA - kind);
  return 1;
}

// A bare < is false both ways for a NaN, which would break the strict weak ordering
// std::stable_sort requires, so missing values are settled before it.
bool key_less(double x, double y) {
  const bool mx = is_missing(x);
  const bool my = is_missing(y);
  if (mx || my) {
    if (!mx) return false;
    if (!my) return true;
    return missing_rank(x) < missing_rank(y);
  }
  return x < y;
}

}  // namespace

// The argument is the address of a field holding the description's pointer, hence the second
// dereference.
std::int64_t sort_start_routine(void* input_field, std::int64_t, std::int64_t, std::int64_t) {
  if (input_field == nullptr) return kSortBadRequest;
  const auto* input = *static_cast<SortInputDescription* const*>(input_field);
  if (input == nullptr || input->record_length < 8 || input->record_count < 0) return kSortBadRequest;
  return 0;
}

std::int64_t sort_record_routine(void*, std::int64_t, std::int64_t, std::int64_t) { return 0; }

std::int32_t run_sort(SortRequest* request, const SortServiceHooks& hooks) {
  if (request == nullptr || request->input == nullptr || request->key == nullptr || hooks.resolve_file == nullptr) {
    return kSortBadRequest;
  }
  void* input_field = &request->input;
  if (request->driver_closure != nullptr) {
    if (hooks.call_closure == nullptr) return kSortBadRequest;
    if (hooks.call_closure(request->driver_closure, input_field, 0, 0, 0) != 0) return kSortDriverFailed;
    // Read only after the driver has returned, because the driver binds these closures; their
    // results are ignored.
    for (void* closure : request->record_closures) {
      if (closure != nullptr) hooks.call_closure(closure, input_field, 0, 0, 0);
    }
  }
  const SortInputDescription& input = *request->input;
  const SortKeyDescription& key = *request->key;
  const std::int64_t length = input.record_length;
  // The whole key must lie inside the record: with length 24, offset 16 is the last one accepted.
  if (length < 1 || input.record_count < 0 || key.length != 8 || key.offset + 8u > static_cast<std::uint64_t>(length)) {
    return kSortBadRequest;
  }
  BufferedRecordFile* in = hooks.resolve_file(input.input_file);
  BufferedRecordFile* out = hooks.resolve_file(request->output_file);
  if (in == nullptr || out == nullptr || in == out) return kSortBadRequest;

  const auto n = static_cast<std::size_t>(input.record_count);
  const auto width = static_cast<std::size_t>(length);
  std::vector<char> records(n * width);
  if (in->rewind() != kUtilityOk) return kSortReadFailed;
  if (n > 0 && in->read(records.data(), static_cast<std::int64_t>(n * width)) != kUtilityOk) return kSortReadFailed;
  std::vector<double> keys(n);
  // memcpy, because a key may sit at an offset not aligned for a double.
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&keys[i], records.data() + i * width + key.offset, sizeof(double));
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Keys 3, ".", 1 give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  for (std::size_t i : order) {
    if (out->append(records.data() + i * width, length) != kUtilityOk) return kSortWriteFailed;
  }
  // Leaves the output at its start for whoever reads it next.
  if (out->rewind() != kUtilityOk) return kSortWriteFailed;
  return 0;
}

}  // namespace qor::host::dataset
