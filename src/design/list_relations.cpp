// List relations by bytewise element comparison; lists are short (the variables of one
// effect), so every test is a plain scan.
#include "design/list_relations.h"

#include <cstring>

namespace {

const char* element_at(const void* list, int i, int size) {
  return static_cast<const char*>(list) + static_cast<std::int64_t>(i) * size;
}

int count_equal(const void* list, int count, const char* key, int size) {
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (std::memcmp(element_at(list, i, size), key, static_cast<std::size_t>(size)) == 0) ++n;
  return n;
}

// The four outcomes shared by both relations, from the number m of matching elements of x.
int relation_from_matches(int m, int x_count, int y_count) {
  // An empty x lies within any nonempty y, and an empty y is contained in any nonempty x. When all
  // of x matches but x is longer than y, the result is unrelated.
  if (m == x_count && m == y_count) return kRelationSame;
  if (m == x_count && m < y_count) return kRelationWithin;
  if (m < x_count && m >= y_count) return kRelationContains;
  return kRelationUnrelated;
}

}  // namespace

// An element of x matches only if it occurs equally often in both lists. For {a, b} against {a}, m
// is 1 and x contains y; for {a} against {a, a} the counts 1 and 2 differ, m is 0 and the lists
// are unrelated.
int set_relation(const void* x, int x_count, const void* y, int y_count, int element_size) {
  int m = 0;
  for (int i = 0; i < x_count; ++i) {
    const char* key = element_at(x, i, element_size);
    if (count_equal(y, y_count, key, element_size) == count_equal(x, x_count, key, element_size)) ++m;
  }
  return relation_from_matches(m, x_count, y_count);
}

// Repeated elements of x are each counted, so duplicates distort the result: {b, b, a} against {b,
// c} gives m = 2 and reports that x contains y.
int distinct_set_relation(const void* x, int x_count, const void* y, int y_count, int element_size) {
  int m = 0;
  for (int i = 0; i < x_count; ++i)
    if (find_element(y, y_count, element_at(x, i, element_size), element_size) < y_count) ++m;
  return relation_from_matches(m, x_count, y_count);
}

int find_element(const void* list, int count, const void* key, int element_size) {
  for (int i = 0; i < count; ++i)
    if (std::memcmp(element_at(list, i, element_size), key, static_cast<std::size_t>(element_size)) == 0) return i;
  return count;
}

// Duplicates pair with every equal partner: {a, a} against {a, b, a} gives 4 pairs. Index arrays
// therefore need room for up to x_count * y_count entries.
int pair_equal_elements(const void* x, int x_count, std::int32_t* x_indexes, const void* y, int y_count,
                        std::int32_t* y_indexes, int element_size) {
  int pairs = 0;
  for (int i = 0; i < x_count; ++i) {
    const char* key = element_at(x, i, element_size);
    for (int k = 0; k < y_count; ++k) {
      if (std::memcmp(element_at(y, k, element_size), key, static_cast<std::size_t>(element_size)) != 0) continue;
      if (x_indexes != nullptr) x_indexes[pairs] = i;
      if (y_indexes != nullptr) y_indexes[pairs] = k;
      ++pairs;
    }
  }
  return pairs;
}
