// Look-ahead of the serial level pass (see raw_value_prefetch.h).
#include "levelize/raw_value_prefetch.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "host/host_ops.h"
#include "levelize/node_key_index.h"
#include "levelize/row_access.h"
#include "levelize/threaded_level_pass.h"

namespace {

// The look-ahead works on batches of kBatchRows rows, its loads of a batch issued together so
// that the system's work of finding their pages overlaps: when the pass enters the first row
// of a batch, the hash slots of the rows kSlotDistance ahead start loading, and the slots of
// the rows kLevelDistance ahead (loaded by then) are read to start loading their level nodes.
// A row of the pass takes a few hundred nanoseconds, about what one load from memory does.
constexpr std::int64_t kBatchRows = 16;
constexpr std::int64_t kSlotDistance = 2 * kBatchRows;
constexpr std::int64_t kLevelDistance = kBatchRows;
std::atomic<std::int64_t> g_least_rows{RawValuePrefetch::kLeastRows};
std::atomic<std::int64_t> g_least_slots{RawValuePrefetch::kLeastSlots};
std::atomic<std::int64_t> g_ring_rows{RawValuePrefetch::kRingRows};

}  // namespace

RawValuePrefetch::RawValuePrefetch(LevelReader& reader) : reader_(reader) {}

RawValuePrefetch::~RawValuePrefetch() {
  if (view_ != nullptr) host_free_record_view(view_);
}

bool RawValuePrefetch::open() {
  opened_ = true;
  const LevelizationContext& c = *reader_.owner;
  const DesignDescription& d = *c.design;
  group_rows_ = block_readable_rows(c, d);
  if (group_rows_ < 0 || group_rows_ < g_least_rows.load()) return false;
  ring_rows_ = std::max(g_ring_rows.load(), kSmallestRing);
  least_slots_ = g_least_slots.load();
  std::int32_t offset = 0;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const VariableDescriptor* v = d.classes[k].descriptor;
    if (v == nullptr || v->variable_number == 0 || !reader_.collect_flags[k]) continue;
    const bool numeric = v->type == kVariableNumeric;
    const std::int32_t width = numeric ? 8 : v->length;
    if (width <= 0) continue;
    fields_.push_back({k, offset, width, numeric});
    offset += (width + 7) / 8 * 8;
  }
  if (fields_.empty()) return false;
  record_size_ = offset;
  std::vector<StoredViewField> bindings;
  for (const Field& f : fields_) bindings.push_back({d.classes[f.variable].descriptor->variable_number, f.offset, f.width});
  view_ = open_stored_block_view(c.data_access->data_set, bindings);
  if (view_ == nullptr) return false;
  ring_.resize(static_cast<std::size_t>(ring_rows_ * record_size_));
  return true;
}

const unsigned char* RawValuePrefetch::record_of(std::int64_t row) {
  if (row >= group_rows_) return nullptr;
  while (read_end_ <= row) {
    const std::int64_t at = read_end_ % ring_rows_;
    const std::int64_t asked = std::min({ring_rows_ / 4, ring_rows_ - at, group_rows_ - read_end_});
    const std::int64_t got =
        host_read_view_rows(view_, read_end_, asked, ring_.data() + at * record_size_, record_size_);
    if (got <= 0) {
      group_rows_ = read_end_;  // nothing more is looked ahead
      return nullptr;
    }
    read_end_ += got;
  }
  return ring_.data() + (row % ring_rows_) * record_size_;
}

bool RawValuePrefetch::hashes_large() const {
  for (const Field& f : fields_) {
    const NodeKeyIndex& index = reader_.raw_indexes[f.variable];
    if (index.slots != nullptr && index.mask + 1 >= least_slots_) return true;
  }
  return false;
}

void RawValuePrefetch::touch_slots(const unsigned char* record) const {
  for (const Field& f : fields_) {
    prefetch_indexed_slot(reader_.raw_indexes[f.variable], record + f.offset, f.width);
  }
}

void RawValuePrefetch::touch_levels(const unsigned char* record) {
  const DesignDescription& d = *reader_.owner->design;
  for (const Field& f : fields_) {
    // A longer stored value's slot leads to its entry, whose bytes the look-up compares:
    // its slot is all that is loaded ahead.
    if (f.width > kSlotKeyBytes) continue;
    const unsigned char* value = record + f.offset;
    if (void* met = find_indexed_node(reader_.raw_indexes[f.variable], value, f.width); met != nullptr) {
      // The row adds to the level's frequency and may lower its smallest value.
      const char* node = static_cast<const char*>(met);
      __builtin_prefetch(node + offsetof(LevelNode, raw), 1);
      __builtin_prefetch(node + offsetof(LevelNode, first_seen), 1);
      continue;
    }
    if (f.numeric) continue;
    // A value not met yet is looked up by its formatted text, most often its own bytes
    // padded to the display width.
    const ClassVariable& v = d.classes[f.variable];
    const std::int32_t w = v.display_width;
    if (w <= 0 || (!v.keep_position && value[0] == ' ')) continue;
    guess_.assign(static_cast<std::size_t>(w), ' ');
    std::memcpy(guess_.data(), value, static_cast<std::size_t>(std::min(w, f.width)));
    prefetch_indexed_slot(reader_.key_indexes[f.variable], guess_.data(), w);
  }
}

void RawValuePrefetch::look_ahead(std::int64_t row) {
  // The view is made after the pass has read its first row, as the serial pass's own first
  // read makes the row views of the later passes.
  if (!opened_ && (row == 0 || !open())) return;
  if (row % kBatchRows != 0) return;
  if (!hashes_large()) {
    read_end_ = std::max(read_end_, row);  // the rows passed are not read
    return;
  }
  for (std::int64_t i = row + kSlotDistance; i < row + kSlotDistance + kBatchRows; ++i) {
    const unsigned char* ahead = record_of(i);
    if (ahead == nullptr) break;
    touch_slots(ahead);
  }
  for (std::int64_t i = row + kLevelDistance; i < row + kLevelDistance + kBatchRows; ++i) {
    const unsigned char* near = record_of(i);
    if (near == nullptr) break;
    touch_levels(near);
  }
}

void set_level_prefetch_sizes(std::int64_t least_rows, std::int64_t least_slots, std::int64_t ring_rows) {
  g_least_rows.store(least_rows > 0 ? least_rows : RawValuePrefetch::kLeastRows);
  g_least_slots.store(least_slots > 0 ? least_slots : RawValuePrefetch::kLeastSlots);
  g_ring_rows.store(ring_rows > 0 ? ring_rows : RawValuePrefetch::kRingRows);
}
