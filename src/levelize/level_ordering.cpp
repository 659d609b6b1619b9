// Level ordering and coding matrices. Levels arrive sorted by formatted text from the level
// tree; each ORDER= code is a record key sorted by a shell sort (gap n/2, halved), after
// which REF is resolved and its level moved last. Coding matrices are n x (n-1) contrast
// codings centred, orthonormalized by Gram-Schmidt QR and scaled by sqrt(n).
#include "levelize/level_ordering.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "levelize/key_bytes.h"
#include "numeric/gram_schmidt_qr.h"
#include "qor/abi/missing_value.h"
#include "numeric/vector_kernels.h"
#include "parse/text_utils.h"
#include "host/message_names.h"
#include "state/progress_notes.h"

namespace {

// Every variable with more than one level finds a row's level through a hash of the level texts
// (one inline comparison on average): even for a few levels the binary search's library
// comparisons cost several times more per row.
constexpr std::int32_t kHashedLevelCount = 2;
// Levels between the one entered into the text hash and the one whose slot starts loading: at
// millions of levels the hash is far larger than the cache.
constexpr std::int32_t kIndexAhead = 16;

// Builds an open-addressing table from level text to level number, with linear probing. The slot
// count is a power of two and at least twice n, so 5 levels get 16 slots, and there is always an
// empty slot to end a probe.
void index_level_texts(HostAllocator* allocator, ClassVariable& v, std::int32_t n) {
  v.text_index = nullptr;
  v.text_index_mask = 0;
  if (n < kHashedLevelCount) return;
  std::int64_t slots = 1;
  while (slots < 2 * static_cast<std::int64_t>(n)) slots <<= 1;
  // A table above 1 GiB is not built, which allows up to 134217728 levels. The index then stays
  // null and find_level_index falls back to its binary search.
  if (slots * static_cast<std::int64_t>(sizeof(std::int32_t)) > (std::int64_t{1} << 30)) return;
  std::int32_t* index = alloc_pool_array<std::int32_t>(allocator, slots);
  // Level numbers start at 0, so -1 can mark an empty slot.
  std::fill(index, index + slots, -1);
  const std::int64_t mask = slots - 1;
  for (std::int32_t i = 0; i < n; ++i) {
    if (i + kIndexAhead < n) {
      __builtin_prefetch(&index[hash_key_bytes(v.level_texts[i + kIndexAhead], v.display_width) &
                                static_cast<std::uint64_t>(mask)], 1);
    }
    // The hash and width must match those in find_level_index, or entered levels would not be
    // found. Of two equal texts the lower level is met first on the probe path and wins.
    std::int64_t h = static_cast<std::int64_t>(hash_key_bytes(v.level_texts[i], v.display_width) & static_cast<std::uint64_t>(mask));
    while (index[h] >= 0) h = (h + 1) & mask;
    index[h] = i;
  }
  v.text_index = index;
  v.text_index_mask = mask;
}

// These are the codes a variable or design may carry. The sort keys built later use a separate
// alphabet, which also has 'L' and 'S'.
bool is_order_code(std::int32_t c) {
  return c == 'D' || c == 'F' || c == 'I' || c == 'M' || c == 'X' || c == 'Y' || c == 'Z';
}

// The values are copied out of the record because a key inside a byte buffer need not be aligned
// for a double.
int compare_doubles_missing_first(const unsigned char* a, const unsigned char* b) {
  double x;
  double y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  const bool mx = is_missing(x);
  const bool my = is_missing(y);
  // Missing values compare equal to each other and below any number. They need this test because
  // ordinary comparisons with NaN are all false.
  if (mx || my) return mx && my ? 0 : (mx ? -1 : 1);
  return (x > y) - (x < y);
}

// Used for frequencies and first-seen positions. Comparing instead of subtracting avoids overflow
// for values far apart.
int compare_int64(const unsigned char* a, const unsigned char* b) {
  std::int64_t x;
  std::int64_t y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return (x > y) - (x < y);
}

// The code tells how the key bytes are read: 'D' as a double, 'L' and 'X' as a 64-bit integer,
// anything else as plain bytes.
int compare_by_code(char code, const unsigned char* a, const unsigned char* b, std::int32_t size) {
  switch (code) {
    case 'D':
      return compare_doubles_missing_first(a, b);
    case 'L':
    case 'X':
      return compare_int64(a, b);
    default: {
      // A negative size would turn into a huge unsigned length, so it counts as zero and the keys
      // compare equal.
      const int c = std::memcmp(a, b, static_cast<std::size_t>(size > 0 ? size : 0));
      // memcmp promises only a sign. The callers test for equality with a direction of 1 or -1, so
      // the result is reduced to exactly those values.
      return (c > 0) - (c < 0);
    }
  }
}

// A direction of 1 sorts ascending and -1 descending.
struct KeyCode {
  char code;
  int direction;
};

// A leading minus reverses the direction, so "-D" gives code 'D' with -1. A null or empty key
// gives the code '\0', which stands for no key.
KeyCode parse_key(const char* key) {
  if (key == nullptr || key[0] == '\0') return {'\0', 1};
  return key[0] == '-' ? KeyCode{key[1], -1} : KeyCode{key[0], 1};
}

// The formatted text of level i in a blank-filled buffer of the display width, justified.
void level_text(const ClassVariable& v, const char* source, char* out) {
  // Always copies the full display width, so the source must hold at least that many bytes.
  std::memcpy(out, source, static_cast<std::size_t>(v.display_width));
  if (!v.keep_position) justify_text(out, v.display_width, 'L', nullptr, nullptr);
}

template <typename T>
void permute(T* values, const std::int64_t* order, std::int32_t n) {
  // order[i] is the old position of the element that moves to i. The copy is needed because values
  // are overwritten while still to be read: a, b, c with order 2, 0, 1 becomes c, a, b.
  std::vector<T> copy(values, values + n);
  for (std::int32_t i = 0; i < n; ++i) values[i] = copy[static_cast<std::size_t>(order[i])];
}

void build_coding_matrix(HostAllocator* allocator, ClassVariable& v, std::int32_t n) {
  v.coding_matrix = nullptr;
  const std::int32_t kind = v.coding_kind;
  // These kinds get no matrix, and a single level has no contrast to code. The pointer stays null
  // in both cases.
  if (kind == 0 || kind == 2 || kind == 4 || kind == 7 || kind == 9 || n < 2) return;
  // The limit is on the bytes of the n x (n-1) matrix and is computed in doubles to avoid
  // overflow. 16384 levels still fit and 16385 do not.
  if (8.0 * n * (n - 1.0) > 2147483647.0) {
    host_issue_message(kVariableCatalog, msg::kCodingTooLarge);
    end_step(kStatusAfterError);
  }
  const std::int32_t m = n - 1;
  const std::int32_t r = v.ref;
  std::vector<double> x(static_cast<std::size_t>(n) * m, 0.0);
  auto at = [&](std::int32_t i, std::int32_t j) -> double& { return x[static_cast<std::size_t>(i) * m + j]; };
  const bool numeric = v.descriptor->type == kVariableNumeric;
  for (std::int32_t i = 0; i < n; ++i) {
    switch (kind) {
      case 1:
      case 3:
        // Every level but level r has a column of its own, and levels after r move one column left
        // to close the gap. With n = 4 and r = 1, levels 0, 2 and 3 use columns 0, 1 and 2. Row r
        // is all -1 for kind 1 and all 0 for kind 3.
        if (i < r) {
          at(i, i) = 1;
        } else if (i > r) {
          at(i, i - 1) = 1;
        } else if (kind == 1) {
          for (std::int32_t j = 0; j < m; ++j) at(i, j) = -1;
        }
        break;
      // Column j holds the power j + 1 of t. Numeric variables use their raw values. Other
      // variables use equally spaced points from -1 to 1, so five levels give -1, -0.5, 0, 0.5 and
      // 1.
      case 5: {
        double t;
        if (numeric) {
          t = v.raw_values[i].number;
        } else {
          const double h = m / 2.0;
          t = 2 * i == m ? 0.0 : (i - h) / h;
        }
        // A zero has only zero powers here, which the row already contains.
        if (t != 0) {
          for (std::int32_t j = 0; j < m; ++j) at(i, j) = std::pow(t, j + 1);
        }
        break;
      }
      // Level i has ones in its first i columns. Four levels give the rows 000, 100, 110 and 111.
      case 8:
        for (std::int32_t j = 0; j < i && j < m; ++j) at(i, j) = 1;
        break;
      case 10: {
        // Row i has +g in its first i columns and -g in the rest. The size g depends on n alone: 1
        // for two levels and 0.75 for three.
        const double g = std::sqrt(1.5 * n / (static_cast<double>(n) * n - 1));
        for (std::int32_t j = 0; j < m; ++j) at(i, j) = j < i ? g : -g;
        break;
      }
      default:
        break;
    }
  }
  // Centring makes each column sum to zero. It has to come before the orthonormalization, which
  // forms combinations of these columns and so keeps the zero sums.
  for (std::int32_t j = 0; j < m; ++j) {
    double mean = 0;
    for (std::int32_t i = 0; i < n; ++i) mean += at(i, j);
    mean /= n;
    for (std::int32_t i = 0; i < n; ++i) at(i, j) -= mean;
  }
  double* q = alloc_pool_array<double>(allocator, static_cast<std::int64_t>(n) * m);
  // The QR routine needs room for its triangular factor, but only q is kept.
  std::vector<double> packed_r(static_cast<std::size_t>(m) * (m + 1) / 2);
  gram_schmidt_qr(n, m, x.data(), q, packed_r.data());
  // Unit columns times sqrt(n) have squares that sum to n. For two levels the entries 0.7071 in
  // size become 1.
  scale_vector(q, q, n * m, std::sqrt(static_cast<double>(n)));
  v.coding_matrix = q;
}

// The level texts in text order (sorted_texts, sorted_levels). Distinct texts have one
// sorted order, which a library sort finds in n log n; texts that collide once justified keep
// the order the shell sort (gap n/2, halved) gives them.
void sort_level_texts(ClassVariable& v, std::int32_t n) {
  // The caller must have filled sorted_texts and sorted_levels in level order, because the shell
  // sort below rearranges them in place.
  const auto w = static_cast<std::size_t>(v.display_width);
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  char* const* texts = v.level_texts;
  // Equal texts are ordered by level number, which gives the library sort a strict order to work
  // with.
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    const int c = std::memcmp(texts[a], texts[b], w);
    return c != 0 ? c < 0 : a < b;
  });
  // After sorting, equal texts are neighbours, so comparing adjacent pairs is enough to find any
  // duplicate.
  bool distinct = true;
  for (std::int32_t i = 1; i < n && distinct; ++i) {
    distinct = std::memcmp(texts[order[static_cast<std::size_t>(i - 1)]], texts[order[static_cast<std::size_t>(i)]], w) != 0;
  }
  if (distinct) {
    for (std::int32_t i = 0; i < n; ++i) {
      v.sorted_levels[i] = order[static_cast<std::size_t>(i)];
      v.sorted_texts[i] = v.level_texts[v.sorted_levels[i]];
    }
    return;
  }
  // Works on the untouched arrays and not on the library sort's result. Ten levels are passed with
  // gaps 5, 2 and 1, and texts and levels are swapped together so that they stay paired.
  for (std::int32_t gap = n / 2; gap > 0; gap /= 2) {
    for (std::int32_t i = gap; i < n; ++i) {
      for (std::int32_t j = i - gap; j >= 0; j -= gap) {
        if (std::memcmp(v.sorted_texts[j], v.sorted_texts[j + gap], w) <= 0) break;
        std::swap(v.sorted_texts[j], v.sorted_texts[j + gap]);
        std::swap(v.sorted_levels[j], v.sorted_levels[j + gap]);
      }
    }
  }
}

}  // namespace

// Sorts fixed-size records in place and applies the same moves to index, which tells the caller
// where each record came from. The first key starts at byte 0. A second key counts only when the
// first code is 'X', and it starts at byte 8.
void sort_two_keys(unsigned char* records, std::int64_t n, std::int64_t* index, const char* first_key,
                   const char* second_key, std::int32_t key_size, std::int32_t stride) {
  const KeyCode first = parse_key(first_key);
  const KeyCode second = parse_key(second_key);
  std::vector<unsigned char> hold(static_cast<std::size_t>(stride));
  // Result of comparing records a and b, already matched against the deciding key's
  // direction: 1 means "swap".
  auto should_swap = [&](const unsigned char* a, const unsigned char* b) {
    if (first.code == 'X') {
      const int c = compare_int64(a, b);
      if (c != 0) return c == first.direction;
      // Equal first keys with no second key are a tie, and ties are never swapped.
      if (second.code == '\0') return false;
      // key_size covers both keys, so the first 8 bytes are taken off for the second.
      const int c2 = compare_by_code(second.code, a + 8, b + 8, key_size - 8);
      return c2 != 0 && c2 == second.direction;
    }
    const int c = compare_by_code(first.code, a, b, key_size);
    return c != 0 && c == first.direction;
  };
  // Records of distinct keys have one sorted order, which a library sort finds in n log n;
  // with equal keys the order the shell sort below gives them stands.
  if (n > 1) {
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
    // Record a comes before b exactly when the pair in the order b, a would have to be swapped.
    // This reuses the one comparison for both sorts.
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return should_swap(records + b * stride, records + a * stride);
    });
    bool distinct = true;
    for (std::int64_t i = 1; i < n && distinct; ++i) {
      const unsigned char* a = records + order[static_cast<std::size_t>(i - 1)] * stride;
      const unsigned char* b = records + order[static_cast<std::size_t>(i)] * stride;
      // For different keys exactly one of the two orders asks for a swap. For equal keys neither
      // does, and the fast path is given up.
      distinct = should_swap(b, a) != should_swap(a, b);
    }
    if (distinct) {
      // The records are gathered in a second buffer because a target slot may hold a record that
      // has not been moved yet.
      std::vector<unsigned char> sorted(static_cast<std::size_t>(n * stride));
      std::vector<std::int64_t> moved(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t from = order[static_cast<std::size_t>(i)];
        std::memcpy(sorted.data() + i * stride, records + from * stride, static_cast<std::size_t>(stride));
        moved[static_cast<std::size_t>(i)] = index[from];
      }
      std::memcpy(records, sorted.data(), sorted.size());
      std::copy(moved.begin(), moved.end(), index);
      return;
    }
  }
  // The records and index are still in their original order here, since the attempt above changed
  // only its own arrays.
  for (std::int64_t gap = n / 2; gap > 0; gap /= 2) {
    for (std::int64_t i = gap; i < n; ++i) {
      for (std::int64_t j = i - gap; j >= 0; j -= gap) {
        unsigned char* a = records + j * stride;
        unsigned char* b = records + (j + gap) * stride;
        // Everything further left at this gap is already in order, so the first pair that needs no
        // swap ends the insertion.
        if (!should_swap(a, b)) break;
        std::memcpy(hold.data(), a, static_cast<std::size_t>(stride));
        std::memcpy(a, b, static_cast<std::size_t>(stride));
        std::memcpy(b, hold.data(), static_cast<std::size_t>(stride));
        std::swap(index[j], index[j + gap]);
      }
    }
  }
}

// Levels laid out between two readings of the clock for the progress notes.
constexpr std::int64_t kLevelsPerProgressCheck = 256;

// Turns the level tree of variable k into the arrays used for look-ups and coding. The steps
// depend on each other: the levels are laid out in tree order, then put into final order, and only
// then sorted by text and hashed, because both of those store final level numbers. Returns the
// number of levels.
std::int32_t finalize_class_levels(HostAllocator* allocator, LevelReader* reader, DesignDescription* design,
                                   std::int32_t k) {
  ClassVariable& v = design->classes[k];
  const std::int32_t n = reader->level_counts[k];
  // From here on the tree slot is read as the head of a list whose nodes are joined through
  // links[0].
  host_tree_to_list(&reader->level_trees[k]);
  std::vector<const LevelNode*> nodes(static_cast<std::size_t>(n));
  const auto* node = static_cast<const LevelNode*>(reader->level_trees[k]);
  // Stops at the counted number of levels or at the end of the list, whichever comes first.
  for (std::int32_t i = 0; i < n && node != nullptr; ++i) {
    nodes[static_cast<std::size_t>(i)] = node;
    node = static_cast<const LevelNode*>(node->links[0]);
  }
  const std::int32_t w = v.display_width;
  v.level_texts = alloc_pool_array<char*>(allocator, n);
  v.sorted_texts = alloc_pool_array<char*>(allocator, n);
  v.sorted_levels = alloc_pool_array<std::int32_t>(allocator, n);
  v.raw_values = alloc_pool_array<LevelRawValue>(allocator, n);
  v.level_frequencies = alloc_pool_array<std::int64_t>(allocator, n);
  const bool numeric = v.descriptor->type == kVariableNumeric;
  // One block for all texts keeps the look-ups of find_level_index close together.
  const std::int64_t text_bytes = static_cast<std::int64_t>(n) * w;
  // Above 1 GiB the single block is given up and each level gets its own allocation in the loop.
  char* texts = text_bytes <= (std::int64_t{1} << 30) ? alloc_pool_array<char>(allocator, text_bytes) : nullptr;
  // A variable of millions of levels takes seconds here: the count is noted as the rows' is.
  ProgressCounter laid_out(msg::kLevelsLaidOutProgress, n, kLevelsPerProgressCheck);
  for (std::int32_t i = 0; i < n; ++i) {
    laid_out.advance(i);
    const LevelNode* p = nodes[static_cast<std::size_t>(i)];
    v.level_texts[i] = texts != nullptr ? texts + static_cast<std::int64_t>(i) * w : alloc_pool_array<char>(allocator, w);
    level_text(v, p->key, v.level_texts[i]);
    LevelRawValue& raw = v.raw_values[i];
    raw = {};
    if (numeric) {
      raw.number = p->raw.number;
    } else {
      raw.length = p->raw_length;
      // An absent or empty raw text leaves the pointer null. The copy has no terminator, so
      // readers must use the stored length.
      if (p->raw.text != nullptr && p->raw_length > 0) {
        char* copy = alloc_pool_array<char>(allocator, p->raw_length);
        std::memcpy(copy, p->raw.text, static_cast<std::size_t>(p->raw_length));
        raw.text = copy;
      }
    }
    v.level_frequencies[i] = p->frequency;
  }
  // The nodes must still be in the same order as the arrays just filled, because the sort builds
  // its keys from the nodes and applies the resulting order to the arrays.
  order_levels_and_coding(allocator, reader, design, k, nodes.data());
  // This starting order is what sort_level_texts expects to find.
  for (std::int32_t i = 0; i < n; ++i) {
    v.sorted_texts[i] = v.level_texts[i];
    v.sorted_levels[i] = i;
  }
  sort_level_texts(v, n);
  index_level_texts(allocator, v, n);
  return n;
}

// Fixes the final order of the levels, then the reference level, then the coding matrix. The nodes
// are only read and keep their tree order, so afterwards nodes[i] need not belong to level i.
void order_levels_and_coding(HostAllocator* allocator, const LevelReader* reader, DesignDescription* design,
                             std::int32_t k, const LevelNode* const* nodes) {
  ClassVariable& v = design->classes[k];
  const std::int32_t n = reader->level_counts[k];
  // An unknown code falls back to the design's default, and if that is unknown too, to 'M'.
  if (!is_order_code(v.order_code)) v.order_code = design->default_order;
  if (!is_order_code(v.order_code)) v.order_code = 'M';
  // A level number outside the range falls back to the last level: with n = 3 a value of 5 ends up
  // as 2. The three special values are left to be resolved after the sort.
  if (v.ref != kRefFirst && v.ref != kRefLast && v.ref != kRefText && (v.ref < 0 || v.ref >= n)) v.ref = kRefLast;
  if (v.descending != 0 && v.descending != 1) v.descending = 0;

  const bool numeric = v.descriptor->type == kVariableNumeric;
  const bool has_format = v.descriptor->format_width > 0;
  char code = static_cast<char>(v.order_code);
  bool formatted_as_internal = false;
  bool sort = true;
  // Levels already arrive in text order, so an ascending 'M' needs no sort. A numeric variable
  // without a format is the exception and is ordered by value, since text order would put "-1"
  // before "-2".
  if (code == 'M') {
    sort = v.descending == 1 || (numeric && !has_format);
    if (numeric && !has_format) {
      code = 'I';
      formatted_as_internal = true;
    }
  }
  if (sort && n > 1) {
    const bool desc = v.descending == 1;
    const std::int32_t w = v.display_width;
    // The first level's raw length is used for the keys of all levels of a character variable.
    const std::int32_t raw_length = numeric ? 8 : nodes[0]->raw_length;
    const char* raw_key = numeric ? (desc ? "-D" : "D") : (desc ? "-S" : "S");
    std::int32_t key_size = 8;
    std::int32_t stride = 8;
    const char* first = nullptr;
    const char* second = nullptr;
    // Rounds a record up to a multiple of 8 bytes. A width of 5 after an 8-byte frequency gives a
    // key of 13 and a stride of 16.
    auto round8 = [](std::int32_t x) { return (x + 7) / 8 * 8; };
    switch (code) {
      case 'D': first = desc ? "-L" : "L"; break;
      // Keys on frequency run the other way from the rest: the most frequent level comes first
      // unless descending was asked for. The X, Y and Z cases do the same and break ties with
      // their second key.
      case 'F': first = desc ? "L" : "-L"; break;
      case 'I': first = raw_key; key_size = stride = raw_length > 0 ? raw_length : 1; break;
      case 'M': first = desc ? "-S" : "S"; key_size = stride = w; break;
      case 'X': first = desc ? "X" : "-X"; second = desc ? "-S" : "S"; key_size = w + 8; stride = round8(w + 8); break;
      case 'Y': first = desc ? "X" : "-X"; second = desc ? "-L" : "L"; key_size = stride = 16; break;
      default:  // 'Z'
        first = desc ? "X" : "-X";
        second = raw_key;
        key_size = 8 + (numeric ? 8 : raw_length);
        stride = round8(key_size);
        break;
    }
    // Zero filling matters for the comparison, because a raw text shorter than the key is then
    // padded with equal bytes and not with leftovers.
    std::vector<unsigned char> records(static_cast<std::size_t>(stride) * n, 0);
    for (std::int32_t i = 0; i < n; ++i) {
      unsigned char* rec = records.data() + static_cast<std::size_t>(i) * stride;
      const LevelNode* p = nodes[i];
      const bool frequency_first = code == 'X' || code == 'Y' || code == 'Z';
      unsigned char* key = rec;
      // A frequency always takes the first 8 bytes. For 'F' it is the whole key, otherwise the
      // tie-breaking key follows it.
      if (code == 'F' || frequency_first) {
        std::memcpy(rec, &p->frequency, 8);
        key = rec + 8;
        if (code == 'F') continue;
      }
      if (code == 'D' || code == 'Y') {
        std::memcpy(key, &p->first_seen, 8);
      } else if (code == 'M' || code == 'X') {
        std::memcpy(key, p->key, static_cast<std::size_t>(w));
      } else if (numeric) {
        std::memcpy(key, &p->raw.number, 8);
      } else if (p->raw.text != nullptr) {
        // Copies no more than the key can hold and no more than this level has.
        std::memcpy(key, p->raw.text, static_cast<std::size_t>(p->raw_length < raw_length ? p->raw_length : raw_length));
      }
    }
    // Kept so that it can be seen below whether the sort moved anything.
    const std::vector<unsigned char> before = records;
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
    sort_two_keys(records.data(), n, order.data(), first, second, key_size, stride);
    // Texts, raw values and frequencies are parallel arrays, so each gets the same order.
    permute(v.level_texts, order.data(), n);
    permute(v.raw_values, order.data(), n);
    permute(v.level_frequencies, order.data(), n);
    // The flag is raised only when text order was replaced by value order and the records really
    // changed places, and only for ascending order.
    if (formatted_as_internal && records != before && v.descending == 0 &&
        (design->flags & kDesignNoOrderChanged) == 0 && v.order_changed == 0) {
      v.order_changed = 1;
    }
  }

  // First and last refer to the sorted order, so they can only be resolved now.
  if (v.ref == kRefFirst) {
    v.ref = 0;
  } else if (v.ref == kRefLast) {
    v.ref = n - 1;
  } else if (v.ref == kRefText) {
    const std::int32_t w = v.display_width;
    const std::vector<char> ref = justified_ref_text(v);
    const std::int64_t ref_length = justified_ref_length(v);
    std::int32_t found = -1;
    // A level matches when its length without trailing blanks and its bytes both agree. "A"
    // therefore matches a level padded to 8 characters but not "AB". The first match is taken.
    for (std::int32_t i = 0; i < n && found < 0; ++i) {
      if (trimmed_length(v.level_texts[i], w) == ref_length &&
          std::memcmp(v.level_texts[i], ref.data(), static_cast<std::size_t>(ref_length)) == 0) {
        found = i;
      }
    }
    if (found < 0) {
      host_issue_message(kVariableCatalog, msg::kRefNotALevel, v.descriptor->name_length, v.descriptor->name);
      end_step(kStatusStatementRefused);
    }
    v.ref = found;
  }

  // Without full rank the reference level moves to the end and the others keep their relative
  // order. With n = 4 and reference 1 the new order is 0, 2, 3, 1.
  if ((design->flags & kDesignFullRank) == 0 && !v.keep_ref_in_place && v.ref != n - 1 && n > 0) {
    std::vector<std::int64_t> order;
    for (std::int32_t i = 0; i < n; ++i) {
      if (i != v.ref) order.push_back(i);
    }
    order.push_back(v.ref);
    permute(v.level_texts, order.data(), n);
    permute(v.raw_values, order.data(), n);
    permute(v.level_frequencies, order.data(), n);
  }
  // Has to come after the last reordering, because the polynomial coding reads the raw values by
  // level position.
  build_coding_matrix(allocator, v, n);
}

// Returns the level number for a text, or -1 when it is not a level. The text must hold
// display_width bytes and may be justified in place, so the caller's buffer can change.
std::int32_t find_level_index(LevelizationContext*, const ClassVariable* variable, char* text) {
  const ClassVariable& v = *variable;
  const std::int32_t w = v.display_width;
  // A text that starts with a non-blank is already left-justified.
  if (!v.keep_position && w > 0 && text[0] == ' ') justify_text(text, w, 'L', nullptr, nullptr);
  if (v.text_index != nullptr) {
    const std::int64_t mask = v.text_index_mask;
    for (std::int64_t h = static_cast<std::int64_t>(hash_key_bytes(text, w) & static_cast<std::uint64_t>(mask));;
         h = (h + 1) & mask) {
      const std::int32_t level = v.text_index[h];
      // Entries are never removed from the table, so an empty slot proves that the text was not
      // entered.
      if (level < 0) return -1;
      if (key_bytes_equal(text, v.level_texts[level], w)) return level;
    }
  }
  // Without a hash the sorted texts are searched. The result is mapped through sorted_levels,
  // because a position in text order is not a level number.
  std::int32_t lo = 0;
  std::int32_t hi = v.level_count - 1;
  if (hi >= 6) {
    // Halving stops when at most six candidates remain, and the loop below scans them one by one.
    // The middle element stays inside the range on either side, so a match is never cut off.
    while (hi - lo > 5) {
      const std::int32_t mid = (lo + hi) / 2;
      const int c = std::memcmp(text, v.sorted_texts[mid], static_cast<std::size_t>(w));
      if (c == 0) return v.sorted_levels[mid];
      if (c < 0) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
  }
  for (std::int32_t i = lo; i <= hi; ++i) {
    if (std::memcmp(text, v.sorted_texts[i], static_cast<std::size_t>(w)) == 0) return v.sorted_levels[i];
  }
  return -1;
}

// Only starts loading the slot where the look-up of this text will begin. A text with a leading
// blank is left out unless positions are kept, because justifying it would change its hash.
void prefetch_level_index(const ClassVariable& v, const char* text) {
  const std::int32_t w = v.display_width;
  if (v.text_index == nullptr || w <= 0 || (!v.keep_position && text[0] == ' ')) return;
  __builtin_prefetch(&v.text_index[hash_key_bytes(text, w) & static_cast<std::uint64_t>(v.text_index_mask)]);
}

// Returns 0 for no values, 1 for a constant and 2 for a real range. A minimum of 2 and a maximum
// of 10 give centre 6 and half range 4.
std::int32_t continuous_range(const LevelReader* reader, std::int32_t i, double* centre, double* half_range) {
  const double lo = reader->minima[i];
  const double hi = reader->maxima[i];
  // This is the largest finite double, which a minimum still has when no value has lowered it.
  // Both outputs are left unset in that case, so callers must check the return value first.
  if (lo == 1.7976931348623157e308) return 0;
  *centre = (hi + lo) / 2;
  *half_range = (hi - lo) / 2;
  // Tells a constant apart so that a caller can avoid dividing by a zero half range.
  return *half_range == 0 ? 1 : 2;
}

// Prepares the reference text as the level texts are prepared, so that the two can be compared
// byte by byte. A null text is treated as an empty one.
std::vector<char> justified_ref_text(const ClassVariable& v) {
  const char* text = v.ref_text != nullptr ? v.ref_text : "";
  const std::int64_t length = string_length(text);
  // A reference longer than the display width is not cut. It keeps its full length and so cannot
  // match a level by its first characters alone.
  const std::int64_t size = std::max<std::int64_t>(length, v.display_width);
  // Filled with blanks, so a short text is already padded, with one extra byte for the terminator.
  std::vector<char> ref(static_cast<std::size_t>(size) + 1, ' ');
  std::memcpy(ref.data(), text, static_cast<std::size_t>(length));
  if (!v.keep_position) justify_text(ref.data(), static_cast<std::int32_t>(size), 'L', nullptr, nullptr);
  ref[static_cast<std::size_t>(size)] = '\0';
  return ref;
}

std::int64_t justified_ref_length(const ClassVariable& v) {
  const std::vector<char> ref = justified_ref_text(v);
  // The terminator is left out of the length, since it would otherwise hide the trailing blanks.
  return trimmed_length(ref.data(), static_cast<std::int64_t>(ref.size()) - 1);
}

// Gives the position of the reference level after ordering. The move to the end does not update
// v.ref, so this function repeats the same conditions instead of relying on that field. It returns
// -1 when there are no levels.
std::int32_t ref_level_position(const DesignDescription& design, const ClassVariable& v) {
  if (v.level_count <= 0) return -1;
  if ((design.flags & kDesignFullRank) != 0 || v.keep_ref_in_place) return v.ref;
  return v.level_count - 1;
}
