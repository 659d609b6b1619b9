// Unique design-column names: names are entered in column order into an ordered tree of
// blank-padded texts; a repeat gets the next number of its first holder appended within the
// width W, the number overwriting the name's last characters when there is no room.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "host/host_memory.h"
#include "host/host_ops.h"
#include "levelize/combination_pass.h"
#include "levelize/ordered_tree.h"
#include "parse/text_utils.h"

namespace {


struct NameEntry {
  OrderedTreeNode links;
  std::int32_t counter;  // numbers handed out for this text so far, starting at 1
  char text[1];          // W characters and a NUL (the entry is larger)
};
constexpr std::int32_t kTextOffset = static_cast<std::int32_t>(offsetof(NameEntry, text));

}  // namespace

std::int32_t decimal_digits(std::int64_t value) {
  std::int32_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

void make_column_names_unique(DesignDescription* design, HostAllocator* allocator) {
  DesignDescription& d = *design;
  const std::int32_t columns = d.column_total;
  if (columns <= 0 || d.column_names == nullptr) return;
  std::int64_t longest = 0;
  for (std::int32_t j = 0; j < columns; ++j) {
    if (d.column_names[j] != nullptr) longest = std::max<std::int64_t>(longest, string_length(d.column_names[j]));
  }
  const std::int64_t wanted = longest + decimal_digits(static_cast<std::int64_t>(columns) + 1);
  const std::int32_t w = static_cast<std::int32_t>(std::min<std::int64_t>(host_max_name_length(), wanted));
  if (w <= 0) return;
  HostAllocator* pool = host_create_pool(0, 1024, 0, 0);
  OrderedTreeNode* root = nullptr;
  const std::int32_t entry_size = kTextOffset + w + 1;
  std::vector<char> buffer(static_cast<std::size_t>(w) + 1);
  for (std::int32_t j = 0; j < columns; ++j) {
    const char* name = d.column_names[j] != nullptr ? d.column_names[j] : "";
    auto* entry = static_cast<NameEntry*>(pool_alloc(pool, entry_size, kAllocTaggedZeroedNeverNull));
    entry->counter = 1;
    std::memset(entry->text, ' ', static_cast<std::size_t>(w));
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(string_length(name), w));
    std::memcpy(entry->text, name, static_cast<std::size_t>(n));
    entry->text[n] = '\0';
    bool numbered = false;
    if (j > 0) {
      for (;;) {
        auto* same = reinterpret_cast<NameEntry*>(find_tree_node(&root, entry, 0, kTextOffset, &compare_name_keys));
        if (same == nullptr) break;
        const std::int32_t k = ++same->counter;
        entry->counter = k;
        const std::int32_t digits = decimal_digits(k);
        const std::int32_t at = w - n >= digits ? n : w - digits;
        if (at < 0) break;  // W holds fewer characters than the number: leave the name as cut
        format_int_right(k, entry->text + at, digits);
        entry->text[at + digits] = '\0';
        numbered = true;
      }
    }
    const std::int64_t length = string_length(entry->text);
    if (numbered) {
      if (length > string_length(name)) {
        d.column_names[j] = static_cast<char*>(pool_alloc(allocator, static_cast<std::int32_t>(length + 1), kAllocTaggedZeroedNeverNull));
      }
      d.flags2 |= kDesignNamesAltered;
    }
    if (d.column_names[j] != nullptr) std::memcpy(d.column_names[j], entry->text, static_cast<std::size_t>(length + 1));
    insert_tree_node(&root, &entry->links, 0, kTextOffset, &compare_name_keys);
  }
  host_destroy_pool(pool);
}
