// The serial level pass: every row of the BY group is fetched once (stored CLASS values,
// continuous values, frequency; the formatted CLASS values only for a stored value not met
// before) and entered into the CLASS variables' level trees; a spare node is kept between rows
// so that a repeated level allocates nothing.
#include "levelize/level_pass.h"
#include "levelize/level_row_tests.h"
#include "levelize/threaded_level_pass.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "host/host_memory.h"
#include "host/host_ops.h"
#include "levelize/ordered_tree.h"
#include "levelize/raw_value_prefetch.h"
#include "qor/abi/dataset.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"
#include "parse/text_utils.h"
#include "state/progress_notes.h"

namespace {

constexpr std::int32_t kDefaultDisplayWidth = 16;
constexpr double kLargestDouble = 1.7976931348623157e308;
constexpr double kLargestFrequency = 9.223372036854776e18;

}  // namespace

bool value_missing(const LevelReader& r, const ClassVariable& v, std::int32_t k) {
  if (v.descriptor->type == kVariableNumeric) {
    for (std::int32_t i = 0; i < r.numeric_count; ++i) {
      if (r.numeric_list[i] == k) return is_missing(r.numeric_raw[i]);
    }
    return false;
  }
  for (std::int32_t i = 0; i < r.character_count; ++i) {
    if (r.character_list[i] == k) return trimmed_length(r.character_raw[i].buffer, r.character_raw[i].length) == 0;
  }
  return false;
}

// A row is complete when no CLASS variable without either missing flag is missing and no
// continuous variable is missing.
bool row_complete(const LevelReader& r, const DesignDescription& d) {
  for (std::int32_t i = 0; i < r.character_count; ++i) {
    const ClassVariable& v = d.classes[r.character_list[i]];
    if (v.missing_level || v.missing_skip) continue;
    if (trimmed_length(r.character_raw[i].buffer, r.character_raw[i].length) == 0) return false;
  }
  for (std::int32_t i = 0; i < r.numeric_count; ++i) {
    const ClassVariable& v = d.classes[r.numeric_list[i]];
    if (v.missing_level || v.missing_skip) continue;
    if (is_missing(r.numeric_raw[i])) return false;
  }
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    if (is_missing(r.continuous_values[i])) return false;
  }
  return true;
}

// Marks the variables that hold a value in an incomplete row: a variable never marked while
// no row is complete is the one whose every value is missing.
void note_values_seen(LevelReader& r, const DesignDescription& d) {
  for (std::int32_t i = 0; i < r.character_count; ++i) {
    if (trimmed_length(r.character_raw[i].buffer, r.character_raw[i].length) != 0) r.value_seen[r.character_list[i]] = 1;
  }
  for (std::int32_t i = 0; i < r.numeric_count; ++i) {
    if (!is_missing(r.numeric_raw[i])) r.value_seen[r.numeric_list[i]] = 1;
  }
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    if (!is_missing(r.continuous_values[i])) r.value_seen[d.class_count + i] = 1;
  }
}

std::int64_t frequency_weight(const DesignDescription& d) {
  return d.frequency == nullptr ? 1 : frequency_weight(d.frequency_value);
}

std::int64_t frequency_weight(double f) {
  if (is_missing(f) || f < 1 || f > kLargestFrequency) return 0;
  return static_cast<std::int64_t>(f);
}

LevelReader* create_level_reader(LevelizationContext* context) {
  DesignDescription& d = *context->design;
  HostAllocator* pool = host_create_pool(0, 1024, kAllocZeroedNeverNull, 0);
  auto* r = static_cast<LevelReader*>(pool_alloc(pool, sizeof(LevelReader), kAllocTaggedZeroedNeverNull));
  r = new (r) LevelReader{};
  r->pool = pool;
  r->nodes = PoolChunks{pool};
  r->owner = context;
  r->key_offset = kLevelKeyOffset;
  const std::int32_t nc = d.class_count;
  const std::int32_t nz = d.continuous_count;
  r->level_counts = alloc_pool_array<std::int32_t>(pool, nc);
  r->level_trees = alloc_pool_array<void*>(pool, nc);
  r->collect_flags = alloc_pool_array<std::int32_t>(pool, nc);
  r->formatted_buffers = alloc_pool_array<char*>(pool, nc);
  r->numeric_list = alloc_pool_array<std::int32_t>(pool, nc);
  r->character_list = alloc_pool_array<std::int32_t>(pool, nc);
  r->minima = alloc_pool_array<double>(pool, nz);
  r->maxima = alloc_pool_array<double>(pool, nz);
  r->continuous_values = alloc_pool_array<double>(pool, nz);
  r->key_indexes = alloc_pool_array<NodeKeyIndex>(pool, nc);
  r->raw_indexes = alloc_pool_array<NodeKeyIndex>(pool, nc);
  r->raw_slots = alloc_pool_array<std::int32_t>(pool, nc);
  r->new_levels = alloc_pool_array<LevelNode*>(pool, nc);
  r->value_seen = alloc_pool_array<std::uint8_t>(pool, nc + nz);
  std::int32_t offset = 0;
  std::int32_t widest = 0;
  for (std::int32_t k = 0; k < nc; ++k) {
    ClassVariable& v = d.classes[k];
    if (v.display_width == 0) v.display_width = kDefaultDisplayWidth;
    if (v.display_width < 0 && v.descriptor != nullptr) {
      v.display_width = v.descriptor->format_width > 0 ? v.descriptor->format_width : v.descriptor->default_width;
    }
    if (v.display_width <= 0) v.display_width = kDefaultDisplayWidth;
    v.buffer_offset = offset;
    offset += v.display_width;
    if (v.display_width > widest) widest = v.display_width;
    if (v.ref == 0) v.ref = kRefLast;
    r->level_counts[k] = 0;
    r->level_trees[k] = nullptr;
    r->collect_flags[k] = 1;
    new (&r->key_indexes[k]) NodeKeyIndex{kLevelKeyOffset};
    new (&r->raw_indexes[k]) NodeKeyIndex{kRawKeyOffset};
    r->formatted_buffers[k] = alloc_pool_array<char>(pool, v.display_width);
    if (v.descriptor == nullptr) continue;
    if (v.descriptor->type == kVariableNumeric) {
      r->raw_slots[k] = r->numeric_count;
      r->numeric_list[r->numeric_count++] = k;
    } else {
      r->raw_slots[k] = r->character_count;
      r->character_list[r->character_count++] = k;
    }
  }
  d.total_width = offset;
  d.widest_width = widest;
  r->node_size = widest + 63;
  r->numeric_raw = alloc_pool_array<double>(pool, r->numeric_count);
  r->character_raw = alloc_pool_array<StoredText>(pool, r->character_count);
  for (std::int32_t i = 0; i < r->character_count; ++i) {
    const std::int32_t length = d.classes[r->character_list[i]].descriptor->length;
    r->character_raw[i].buffer = alloc_pool_array<char>(pool, length);
    r->character_raw[i].length = length;
  }
  for (std::int32_t i = 0; i < nz; ++i) {
    r->minima[i] = kLargestDouble;
    r->maxima[i] = -kLargestDouble;
  }
  return r;
}

int collect_row_levels(LevelReader* reader, LevelNode** spare) {
  LevelReader& r = *reader;
  LevelizationContext& c = *r.owner;
  DesignDescription& d = *c.design;
  // The stored values first; a variable's formatted text is read only for a stored value not
  // met before (and then for the whole row, once).
  void* buffers[4] = {r.continuous_values, r.numeric_raw, r.character_raw, &d.frequency_value};
  c.fetch_closure.routine(&c, d.frequency != nullptr ? "zubf" : "zub", buffers);
  bool formatted_read = false;
  std::int32_t* codes = r.row_store != nullptr ? r.row_store->append_row() : nullptr;
  const bool keep_incomplete = (d.flags2 & kDesignKeepIncompleteRows) != 0;
  if (!keep_incomplete && !row_complete(r, d)) {
    ++r.incomplete_rows;
    note_values_seen(r, d);
    return 0;
  }
  ++r.complete_rows;
  const std::int64_t weight = frequency_weight(d);

  for (std::int32_t k = 0; k < d.class_count; ++k) {
    ClassVariable& v = d.classes[k];
    if (v.descriptor == nullptr || !r.collect_flags[k]) continue;
    const bool tested = (keep_incomplete && !v.missing_level) || v.missing_skip;
    if (tested && value_missing(r, v, k)) continue;
    const bool numeric = v.descriptor->type == kVariableNumeric;
    const std::int32_t slot = r.raw_slots[k];
    const double number = numeric ? r.numeric_raw[slot] : 0.0;
    const StoredText* text = numeric ? nullptr : &r.character_raw[slot];
    const void* raw_key = numeric ? static_cast<const void*>(&r.numeric_raw[slot]) : text->buffer;
    const std::int32_t raw_width = numeric ? static_cast<std::int32_t>(sizeof(double)) : text->length;
    LevelNode* node = nullptr;
    // A stored value of up to eight bytes (every number) is held in the hash itself with its
    // level; a longer one through a RawLevelEntry.
    const bool raw_in_slot = raw_width <= kSlotKeyBytes;
    void* met = find_indexed_node(r.raw_indexes[k], raw_key, raw_width);
    LevelNode* found = met == nullptr ? nullptr
                       : raw_in_slot  ? static_cast<LevelNode*>(met)
                                      : static_cast<RawLevelEntry*>(met)->level;
    if (met == nullptr) {
      if (!formatted_read) {
        void* texts[1] = {r.formatted_buffers};
        c.fetch_closure.routine(&c, "c", texts);
        formatted_read = true;
      }
      // A character value keeps its leading blanks when formatted, but its level is the
      // left-justified text: "Q" and "  Q" are one level, keyed by "Q".
      char* formatted = r.formatted_buffers[k];
      if (!numeric && !v.keep_position && formatted[0] == ' ') justify_text(formatted, v.display_width, 'L', nullptr, nullptr);
      // A text met before is found in the hash; only a new one goes into the tree.
      found = static_cast<LevelNode*>(find_indexed_node(r.key_indexes[k], r.formatted_buffers[k], v.display_width));
      if (found == nullptr) {
        if (*spare == nullptr) {
          *spare = static_cast<LevelNode*>(r.nodes.take(r.node_size));
        }
        node = *spare;
        std::memcpy(node->key, r.formatted_buffers[k], static_cast<std::size_t>(v.display_width));
        // A new text waits in the hash for the sort at the end of the pass; only when the hash
        // is full does it go into the tree at once.
        if (add_indexed_node(r.pool, r.key_indexes[k], node, v.display_width)) {
          node->links[0] = r.new_levels[k];
          r.new_levels[k] = node;
          found = node;
        } else {
          found = static_cast<LevelNode*>(host_tree_insert(&r.level_trees[k], node, v.display_width, 0));
        }
      }
      if (found != nullptr && raw_in_slot) {
        add_indexed_value(r.pool, r.raw_indexes[k], raw_key, raw_width, found);
      } else if (found != nullptr) {
        auto* added = static_cast<RawLevelEntry*>(r.nodes.take(kRawKeyOffset + raw_width));
        added->level = found;
        std::memcpy(added->key, raw_key, static_cast<std::size_t>(raw_width));
        add_indexed_node(r.pool, r.raw_indexes[k], added, raw_width);
      }
    }
    if (found == node) {
      if (text == nullptr) {
        node->raw.number = number;
        node->raw_length = 0;
      } else {
        node->raw_length = text->length;
        node->raw.text = nullptr;
        if (text->length > 0) {
          node->raw.text = static_cast<char*>(r.nodes.take(text->length));
          std::memcpy(node->raw.text, text->buffer, static_cast<std::size_t>(text->length));
        }
      }
      node->frequency = weight;
      node->first_seen = r.level_counts[k]++;
      *spare = nullptr;
      if (codes != nullptr) codes[k] = static_cast<std::int32_t>(node->first_seen);
    } else if (found != nullptr) {
      if (codes != nullptr) codes[k] = static_cast<std::int32_t>(found->first_seen);
      if (text == nullptr) {
        const double old = found->raw.number;
        if (is_missing(number) || (!is_missing(old) && number < old)) found->raw.number = number;
      } else if (met == nullptr && text->length > 0 &&
                 (found->raw.text == nullptr ||
                  std::memcmp(text->buffer, found->raw.text, static_cast<std::size_t>(text->length)) < 0)) {
        // The stored length stays; the smaller bytes replace the copy. (A stored value met
        // before cannot be below the copy, which is the smallest of those met.)
        if (found->raw.text != nullptr) {
          std::memcpy(found->raw.text, text->buffer,
                      static_cast<std::size_t>(text->length < found->raw_length ? text->length : found->raw_length));
        }
      }
      found->frequency += weight;
    }
  }
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    const double x = r.continuous_values[i];
    if (is_missing(x)) continue;
    if (is_missing(r.minima[i]) || x < r.minima[i]) r.minima[i] = x;
    if (is_missing(r.maxima[i]) || x > r.maxima[i]) r.maxima[i] = x;
  }
  return 1;
}

namespace {

// Puts the levels the serial pass kept aside into their variables' trees: sorted by text and
// linked as a balanced tree, or, when the tree already holds levels, inserted one by one.
void tree_new_levels(LevelReader& r) {
  const DesignDescription& d = *r.owner->design;
  struct Keyed {
    std::uint64_t prefix;  // the text's first eight bytes, first byte highest
    LevelNode* node;
  };
  std::vector<Keyed> keyed;
  std::vector<OrderedTreeNode*> sorted;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    if (r.new_levels[k] == nullptr) continue;
    const std::int32_t w = d.classes[k].display_width;
    keyed.clear();
    keyed.reserve(static_cast<std::size_t>(r.level_counts[k]));
    for (LevelNode* node = r.new_levels[k]; node != nullptr; node = static_cast<LevelNode*>(node->links[0])) {
      std::uint64_t prefix = 0;
      for (std::int32_t i = 0; i < 8; ++i) {
        prefix = (prefix << 8) | (i < w ? static_cast<unsigned char>(node->key[i]) : 0u);
      }
      keyed.push_back({prefix, node});
    }
    r.new_levels[k] = nullptr;
    const std::size_t rest = w > 8 ? static_cast<std::size_t>(w - 8) : 0;
    std::sort(keyed.begin(), keyed.end(), [rest](const Keyed& a, const Keyed& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return rest > 0 && std::memcmp(a.node->key + 8, b.node->key + 8, rest) < 0;
    });
    if (r.level_trees[k] == nullptr) {
      sorted.resize(keyed.size());
      for (std::size_t i = 0; i < keyed.size(); ++i) sorted[i] = reinterpret_cast<OrderedTreeNode*>(keyed[i].node);
      r.level_trees[k] = build_balanced_tree(sorted.data(), static_cast<std::int64_t>(sorted.size()));
    } else {
      for (const Keyed& e : keyed) host_tree_insert(&r.level_trees[k], e.node, w, 0);
    }
  }
}

// The hashes of the pass are not needed once its levels are in the trees.
void release_level_indexes(LevelReader& r) {
  for (std::int32_t k = 0; k < r.owner->design->class_count; ++k) {
    release_indexed_nodes(r.key_indexes[k]);
    release_indexed_nodes(r.raw_indexes[k]);
  }
}

}  // namespace

std::int64_t group_rows_for_progress(const LevelizationContext& c) {
  std::int64_t rows = 0;
  if (c.data_access == nullptr || c.data_access->data_set == nullptr ||
      host_data_set_attribute(c.data_access->data_set, kAttributeGroupObservations, &rows) < 0) {
    return 0;
  }
  return rows;
}

void levelize_rows(LevelReader* reader) {
  LevelizationContext& c = *reader->owner;
  if (c.threaded > 0 && levelize_rows_threaded(reader, c.threaded)) return;
  c.formatted_wanted = 0;
  reader->complete_rows = 0;
  reader->incomplete_rows = 0;
  LevelNode* spare = nullptr;
  RawValuePrefetch ahead(*reader);
  ProgressCounter read(msg::kLevelizingRowsProgress, group_rows_for_progress(c));
  c.begin_closure.routine(&c);
  for (std::int64_t row = 0; c.next_row_closure.routine(&c) != 0; ++row) {
    read.advance(row);
    ahead.before_row(row);
    collect_row_levels(reader, &spare);
  }
  release_level_indexes(*reader);
  tree_new_levels(*reader);
}

void destroy_level_reader(LevelReader* reader) {
  if (reader == nullptr) return;
  release_level_indexes(*reader);
  host_destroy_pool(reader->pool);
}
