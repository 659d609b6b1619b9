// The fixed design from the MODEL effect list, and the variable tables shared with the
// EFFECT statement reader. Every array comes from the main allocator and lives for the step;
// the CLASS list and its strides share one allocation per effect.
#include "design/design_builder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "design/constructed_effects_build.h"
#include "host/host_memory.h"
#include "design/parsed_effect.h"
#include "host/host_ops.h"
#include "qor/abi/dataset.h"

namespace {

// Zero-filled storage for `count` items, or null when the count is 0 or less. Empty lists are
// therefore null pointers, and callers leave fields and string terminators unset because the
// memory starts as zeros.
template <typename T>
T* alloc_array(std::int64_t count) {
  if (count <= 0) return nullptr;
  return static_cast<T*>(alloc_main_zeroed(count * static_cast<std::int64_t>(sizeof(T))));
}

// The copy belongs to the effect, so later changes to it leave the parsed list alone. An empty
// list gives null and no memcpy.
std::int32_t* copy_codes(const CodeList& list) {
  std::int32_t* out = alloc_array<std::int32_t>(list.count);
  if (out != nullptr) std::memcpy(out, list.codes, sizeof(std::int32_t) * static_cast<std::size_t>(list.count));
  return out;
}

// Trailing blanks are dropped before the length test, so "INTERCEPT  " matches. Case folding
// covers A to Z by hand and does not depend on the locale.
bool is_intercept_name(const char* name, std::uint32_t length) {
  while (length > 0 && name[length - 1] == ' ') --length;
  static constexpr char kIntercept[] = "intercept";
  if (length != sizeof(kIntercept) - 1) return false;
  for (std::uint32_t i = 0; i < length; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kIntercept[i]) return false;
  }
  return true;
}

// Results are NUL-terminated: 10 bytes are the nine letters of "Intercept" plus its terminator,
// and the general branch relies on the zeroed extra byte. A null name gives an empty string, not
// null.
char* copy_effect_name(const ParsedEffect* parsed) {
  const std::uint32_t n = parsed->name != nullptr ? parsed->name_length : 0;
  if (parsed->name != nullptr && is_intercept_name(parsed->name, n)) {
    char* out = alloc_array<char>(10);
    std::memcpy(out, "Intercept", 10);
    return out;
  }
  char* out = alloc_array<char>(static_cast<std::int64_t>(n) + 1);
  if (n > 0) std::memcpy(out, parsed->name, n);
  return out;
}

// One allocation: crossed then nested codes, then as many stride slots.
void fill_class_lists(ModelEffect* e, const ParsedEffect* parsed) {
  e->crossed_count = parsed->crossed.count;
  e->nested_count = parsed->nested.count;
  e->class_count = e->crossed_count + e->nested_count;
  if (e->class_count == 0) return;
  // With 2 crossed and 1 nested code, six slots are taken: crossed at 0, nested at 2, strides from
  // 3 to 5. The lists are views into this one block, so none of them can be released or regrown
  // separately.
  e->classes = alloc_array<std::int32_t>(2 * static_cast<std::int64_t>(e->class_count));
  std::memcpy(e->classes, parsed->crossed.codes, sizeof(std::int32_t) * static_cast<std::size_t>(e->crossed_count));
  if (e->nested_count > 0) {
    std::memcpy(e->classes + e->crossed_count, parsed->nested.codes, sizeof(std::int32_t) * static_cast<std::size_t>(e->nested_count));
  }
  e->crossed = e->classes;
  e->nested = e->classes + e->crossed_count;
  e->strides = e->classes + e->class_count;
}


// EFFECT statement number of a variable code, -1 for a code of a variable.
std::int32_t statement_of_code(std::int32_t code) { return is_effect_code(code) ? -code + kEffectCodeBase : -1; }

// Records 2 .. n of a parsed effect that crosses split statements: copies of the first that
// share its CLASS lists, each using the l-th combination of the statements' pieces (the last
// statement's pieces vary fastest); every copy gets its composed name.
void make_split_copies(DesignDescription* design, std::int32_t first, std::int32_t copies) {
  // Expects record 0 to be complete, with each piece entry already turned into the first piece of
  // its statement, and the next `copies` - 1 records to be reserved behind it.
  ModelEffect* records = design->effects + first;
  const ModelEffect& head = records[0];
  const std::int32_t n = head.piece_count;
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(n)), strides(static_cast<std::size_t>(n), 1);
  for (std::int32_t j = 0; j < n; ++j) {
    const ConstructedEffect& p = design->pieces[head.pieces[j]];
    // An unsplit statement has no split total and counts as one choice, so it contributes the same
    // piece to every copy.
    sizes[static_cast<std::size_t>(j)] = p.split_total > 0 ? p.split_total : 1;
  }
  // Works like the place values of a mixed-base number, filled from the right. Sizes 2 and 3 give
  // strides 3 and 1, so copy 4 takes offset 4 / 3 % 2 = 1 in the first statement and 4 / 1 % 3 = 1
  // in the second.
  for (std::int32_t j = n - 2; j >= 0; --j) {
    strides[static_cast<std::size_t>(j)] = strides[static_cast<std::size_t>(j) + 1] * sizes[static_cast<std::size_t>(j) + 1];
  }
  // Keeps the first pieces apart from the records, because the loop below writes into record 0's
  // own list as well.
  const std::vector<std::int32_t> base(head.pieces, head.pieces + n);
  for (std::int32_t l = 0; l < copies; ++l) {
    ModelEffect& e = records[l];
    if (l > 0) {
      e = head;
      // The struct copy duplicates pointers only. Without an array of its own, this copy would
      // write its pieces into the list of record 0.
      e.pieces = alloc_array<std::int32_t>(n);
      e.split_copy = 1;
    }
    for (std::int32_t j = 0; j < n; ++j) {
      const std::size_t k = static_cast<std::size_t>(j);
      e.pieces[j] = base[k] + static_cast<std::int32_t>((l / strides[k]) % sizes[k]);
    }
  }
  // Runs as a second pass because building a name replaces the record's name: the copies above
  // must be taken while record 0 still has its parsed name.
  for (std::int32_t l = 0; l < copies; ++l) build_effect_name(design, &records[l]);
}

// The CLASS members of the effect's pieces that its own lists lack, in piece order, then its
// own CLASS list.
void list_every_class_variable(const DesignDescription* design, ModelEffect* e) {
  // By default the full list is simply the effect's own CLASS list, shared and not copied. It gets
  // its own storage only when a piece brings in another variable.
  e->all_class_count = e->class_count;
  e->all_class_list = e->classes;
  if (e->piece_count == 0) return;
  std::vector<std::int32_t> extra;
  for (std::int32_t j = 0; j < e->piece_count; ++j) {
    const ConstructedEffect& p = design->pieces[e->pieces[j]];
    for (std::int32_t m = 0; m < p.class_count; ++m) {
      const std::int32_t v = p.classes[m];
      // Checks both the variables already collected and the effect's own list. An own list {2}
      // with piece members 4, 2, 4 collects just 4, and the full list becomes {4, 2}.
      bool known = std::find(extra.begin(), extra.end(), v) != extra.end();
      for (std::int32_t k = 0; k < e->class_count && !known; ++k) known = e->classes[k] == v;
      if (!known) extra.push_back(v);
    }
  }
  if (extra.empty()) return;
  e->all_class_count = static_cast<std::int32_t>(extra.size()) + e->class_count;
  e->all_class_list = alloc_array<std::int32_t>(e->all_class_count);
  std::copy(extra.begin(), extra.end(), e->all_class_list);
  if (e->class_count > 0) std::copy(e->classes, e->classes + e->class_count, e->all_class_list + extra.size());
}

}  // namespace

// The descriptor is read only for a negative design width. A format name or a nonzero format width
// takes precedence over the character length.
std::int32_t class_display_width(std::int32_t design_width, const VariableDescriptor* v) {
  if (design_width > 0) return design_width;
  if (design_width == 0) return 16;
  if (v->format_name_length != 0 || v->format_width != 0) return v->format_width;
  if (v->type == 2) return v->length;
  return 12;
}

// Linear search by the data set's variable number, not by table position. Slots with a null
// descriptor are passed over.
std::int32_t find_class_variable(const DesignDescription* design, std::uint32_t variable_number) {
  for (std::int32_t i = 0; i < design->class_count; ++i) {
    const VariableDescriptor* v = design->classes[i].descriptor;
    if (v != nullptr && v->variable_number == variable_number) return i;
  }
  return -1;
}

// Compacts in place: `kept` never passes `i`, so no unread value is overwritten. {3, -1, 5, 3}
// becomes {3, 5} and returns 2. The search through the kept values makes the cost quadratic for
// long lists.
std::int32_t remove_duplicate_ints(std::int32_t* values, std::int32_t count) {
  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t v = values[i];
    if (v == -1) continue;
    bool seen = false;
    for (std::int32_t j = 0; j < kept && !seen; ++j) seen = values[j] == v;
    if (!seen) values[kept++] = v;
  }
  return kept;
}

// Lists and name are copied, so split_off_pieces can rewrite them without altering the parsed
// effect. The `parsed` pointer itself is kept, so the parsed effect has to outlive any use of that
// field. The CLASS lists may still hold EFFECT-statement codes afterwards.
void init_model_effect(ModelEffect* effect, const ParsedEffect* parsed) {
  effect->parsed = const_cast<ParsedEffect*>(parsed);
  effect->continuous_count = parsed->continuous.count;
  effect->continuous = copy_codes(parsed->continuous);
  fill_class_lists(effect, parsed);
  effect->name = copy_effect_name(parsed);
}

int build_design_description(DesignDescription* design, const DesignVariableSlots& slots,
                             ParsedEffect* const* effects, std::int32_t count, int noint,
                             int full_rank, std::int32_t name_limit, void* data_set,
                             const EffectStatementRequest* statements, std::int32_t statement_count) {
  DesignDescription& d = *design;
  d.name_limit = name_limit > 0 ? name_limit : 20;
  // Cleared before the constructed effects are built, since that step can raise it.
  d.worst_severity = 0;
  d.default_order = 'M';
  d.default_coding = 0;
  d.default_ref = kRefLast;

  d.continuous_count = slots.continuous_count;
  d.continuous = alloc_array<ContinuousVariable>(d.continuous_count);
  for (std::int32_t j = 0; j < d.continuous_count; ++j) d.continuous[j].descriptor = slots.continuous[j];

  d.class_count = slots.class_count;
  d.classes = alloc_array<ClassVariable>(d.class_count);
  d.total_width = 0;
  d.widest_width = 0;
  for (std::int32_t j = 0; j < d.class_count; ++j) {
    ClassVariable& c = d.classes[j];
    c.descriptor = slots.classes[j];
    // 'U' is not one of the order codes a CLASS variable can carry, so the design's default order
    // applies until something sets another.
    c.order_code = 'U';
    c.coding_kind = d.default_coding;
    c.ref = d.default_ref;
    c.display_width = class_display_width(d.default_width, c.descriptor);
    // Offsets are the running sum of the widths before this one: widths 8 and 12 give offsets 0
    // and 8 and a total of 20. add_class_variable continues the same sum.
    c.buffer_offset = d.total_width;
    d.total_width += c.display_width;
    if (c.display_width > d.widest_width) d.widest_width = c.display_width;
  }

  // Has to follow the variable tables, which the statements may extend, and precede the effect
  // loops, which read the statement table. The `pieces_built` test keeps existing pieces from
  // being built again.
  if (statement_count > 0 && d.pieces_built == 0) {
    const int built = build_constructed_effects(design, data_set, statements, statement_count);
    if (built != 0) return built;
  }

  // A parsed effect that crosses split EFFECT statements becomes one record per combination
  // of their pieces.
  d.parsed_effect_count = count;
  d.copies_per_parsed_effect = alloc_array<std::int32_t>(count);
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int64_t copies = 1;
    const CodeList& crossed = effects[i]->crossed;
    for (std::int32_t c = 0; c < crossed.count; ++c) {
      const std::int32_t statement = statement_of_code(crossed.codes[c]);
      // The second entry of each statement's pair is its piece count. Crossing statements of 2 and
      // 3 pieces gives 6 records, while ordinary CLASS codes leave the product unchanged.
      if (statement >= 0 && statement < d.effect_statement_count) copies *= d.effect_statement_table[2 * statement + 1];
    }
    d.copies_per_parsed_effect[i] = static_cast<std::int32_t>(copies);
    total += copies;
  }
  // One extra record is reserved in front for the Intercept. Effects are filled from the second
  // record on, so adding the Intercept later moves no record and breaks no pointer.
  ModelEffect* records = alloc_array<ModelEffect>(total + 1);
  d.effects = records + 1;
  d.effect_count = static_cast<std::int32_t>(total);
  std::int32_t next = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    ModelEffect& e = d.effects[next];
    init_model_effect(&e, effects[i]);
    e.design = design;
    split_off_pieces(&e);
    for (std::int32_t j = 0; j < e.piece_count; ++j) {
      const std::int32_t statement = e.pieces[j];
      // split_off_pieces leaves statement numbers here; the first entry of the statement's pair
      // replaces each with the index of its first piece. make_split_copies counts its offsets from
      // that index.
      e.pieces[j] = statement < d.effect_statement_count ? d.effect_statement_table[2 * statement] : 0;
    }
    // Saved before naming, because build_effect_name stores a composed name over `name`.
    e.parsed_name = e.name;
    const std::int32_t copies = d.copies_per_parsed_effect[i];
    if (copies > 1) make_split_copies(design, next, copies);
    else if (e.piece_count > 0) build_effect_name(design, &e);
    next += copies;
  }

  d.flags = static_cast<std::uint8_t>(noint != 0 ? (d.flags | kDesignNoIntercept) : (d.flags & ~kDesignNoIntercept));
  d.flags = static_cast<std::uint8_t>(full_rank != 0 ? (d.flags | kDesignFullRank) : (d.flags & ~kDesignFullRank));
  if (noint == 0) {
    // Steps back onto the reserved record, which makes the Intercept effect 0 and shifts every
    // other index up by one. Its remaining fields stay zero, including a null `design` and
    // `parsed_name`.
    d.effects = records;
    d.effects[0].name = alloc_array<char>(10);
    std::memcpy(d.effects[0].name, "Intercept", 10);
    ++d.effect_count;
  }
  // Allocated after the Intercept is counted, so that each effect, including effect 0, has a row
  // state at its own index.
  d.row_states = alloc_array<EffectRowState>(d.effect_count);

  // Needs final piece indexes, so it comes after the split copies have received theirs.
  for (std::int32_t i = 0; i < d.effect_count; ++i) list_every_class_variable(design, &d.effects[i]);
  return 0;
}

void build_effect_design(DesignDescription* design, const DesignDescription* fixed,
                         ParsedEffect* const* effects, std::int32_t count, bool share_pieces) {
  DesignDescription& d = *design;
  // The tables are shared by pointer. Changes inside an entry show in both designs, but growing a
  // table replaces the array in one design only, so the fixed design's tables should be complete
  // before this call.
  d.class_count = fixed->class_count;
  d.classes = fixed->classes;
  d.continuous_count = fixed->continuous_count;
  d.continuous = fixed->continuous;
  if (share_pieces) {
    d.piece_count = fixed->piece_count;
    d.pieces = fixed->pieces;
    d.effect_statement_count = fixed->effect_statement_count;
    d.effect_statement_table = fixed->effect_statement_table;
    d.lag_group_count = fixed->lag_group_count;
    d.lag_groups = fixed->lag_groups;
    d.pieces_built = fixed->pieces_built;
  }
  d.default_order = fixed->default_order;
  d.default_ref = fixed->default_ref;
  d.default_width = fixed->default_width;
  d.widest_width = fixed->widest_width;
  d.total_width = fixed->total_width;
  d.name_limit = fixed->name_limit;
  d.unknown_levels = fixed->unknown_levels;
  d.flags = kDesignNoIntercept | kDesignNoStandardizing | kDesignNoColumnLabels;
  d.effect_count = count;
  d.effects = alloc_array<ModelEffect>(count);
  for (std::int32_t i = 0; i < count; ++i) {
    ModelEffect& e = d.effects[i];
    init_model_effect(&e, effects[i]);
    e.design = design;
    // init_model_effect does not set the full CLASS list. It starts as the effect's own list,
    // codes included, until resolve_statement_pieces rebuilds it.
    e.all_class_count = e.class_count;
    e.all_class_list = e.classes;
  }
  d.row_states = alloc_array<EffectRowState>(count);
}

// Meant for one call per effect. A second call would find no codes to move and would then read the
// piece indexes already stored as statement numbers.
void resolve_statement_pieces(DesignDescription* design, ModelEffect* e) {
  split_off_pieces(e);
  for (std::int32_t j = 0; j < e->piece_count; ++j) {
    const std::int32_t statement = e->pieces[j];
    e->pieces[j] = statement >= 0 && statement < design->effect_statement_count
                       ? design->effect_statement_table[2 * statement]
                       : 0;
  }
  list_every_class_variable(design, e);
}

void split_off_pieces(ModelEffect* e) {
  std::int32_t pieces = 0;
  for (std::int32_t i = 0; i < e->class_count; ++i) pieces += is_effect_code(e->classes[i]) ? 1 : 0;
  // Without EFFECT-statement codes the effect is left exactly as it was, including its full CLASS
  // list fields.
  if (pieces == 0) return;
  e->piece_count = pieces;
  e->pieces = alloc_array<std::int32_t>(pieces);
  std::int32_t kept = 0, crossed_kept = 0, p = 0;
  // Squeezes the kept codes forward in place. Crossed {0, E, 2} and nested {1}, with E an
  // EFFECT-statement code, become {0, 2, 1} with 2 crossed and 1 nested. `crossed_count` must keep
  // its old value during the loop, since it marks where the nested codes begin.
  for (std::int32_t i = 0; i < e->class_count; ++i) {
    const std::int32_t code = e->classes[i];
    if (is_effect_code(code)) {
      e->pieces[p++] = -code + kEffectCodeBase;
      continue;
    }
    if (i < e->crossed_count) ++crossed_kept;
    e->classes[kept++] = code;
  }
  e->nested_count = kept - crossed_kept;
  e->crossed_count = crossed_kept;
  e->class_count = kept;
  e->all_class_count = kept;
  // An effect made only of pieces gets null lists, the same form that an effect without CLASS
  // variables has from the start.
  if (kept == 0) {
    e->classes = e->crossed = e->nested = e->strides = e->all_class_list = nullptr;
    return;
  }
  e->crossed = e->classes;
  e->nested = e->classes + crossed_kept;
  // Strides move up to follow the kept codes directly. They still fit the original block because
  // fewer codes remain, but the slots can hold leftover codes until strides are stored in them.
  e->strides = e->classes + kept;
  e->all_class_list = e->classes;
}

std::int32_t add_class_variable(void* data_set, DesignDescription* design, std::int32_t number, bool* added) {
  *added = false;
  if (number <= 0) return -1;
  DesignDescription& d = *design;
  const std::int32_t present = find_class_variable(design, static_cast<std::uint32_t>(number));
  if (present >= 0) return present;
  // Grows by one entry into a new array, so a pointer or reference to an entry of the old table no
  // longer refers to the design's table. Positions stay valid. The new entry's other settings
  // start at zero, which for `ref` means unset.
  auto* grown = alloc_array<ClassVariable>(static_cast<std::int64_t>(d.class_count) + 1);
  if (d.class_count > 0) std::memcpy(grown, d.classes, sizeof(ClassVariable) * static_cast<std::size_t>(d.class_count));
  ClassVariable& c = grown[d.class_count];
  host_variable_descriptor(data_set, static_cast<std::uint32_t>(number), &c.descriptor);
  c.display_width = c.descriptor != nullptr ? class_display_width(d.default_width, c.descriptor) : 0;
  c.buffer_offset = d.total_width;
  d.total_width += c.display_width;
  if (c.display_width > d.widest_width) d.widest_width = c.display_width;
  d.classes = grown;
  *added = true;
  // Returns the old count, which is the new entry's position, and then counts it.
  return d.class_count++;
}

int add_continuous_variables(void* data_set, DesignDescription* design, std::int32_t count, std::int32_t* variables,
                             std::int32_t* indexes) {
  DesignDescription& d = *design;
  std::int32_t position = 0, fresh = 0;
  std::vector<std::int32_t> fresh_numbers;
  // First pass: assigns positions without touching the table. With numbers 5 and 7 in the table,
  // {7, 9, 0, 9} gives indexes {1, 2, 2}; the skipped 0 takes no index slot, so `indexes` can end
  // up shorter than `variables`.
  for (std::int32_t i = 0; i < count; ++i) {
    if (variables[i] <= 0) continue;
    std::int32_t present = -1;
    for (std::int32_t j = 0; j < d.continuous_count && present < 0; ++j) {
      const VariableDescriptor* v = d.continuous[j].descriptor;
      if (v != nullptr && v->variable_number == static_cast<std::uint32_t>(variables[i])) present = j;
    }
    // A variable listed twice among the new ones takes the position of its first listing.
    for (std::size_t j = 0; j < fresh_numbers.size() && present < 0; ++j) {
      if (fresh_numbers[j] == variables[i]) present = d.continuous_count + static_cast<std::int32_t>(j);
    }
    if (present >= 0) {
      indexes[position++] = present;
      // Zeroing a resolved entry leaves just the first listing of each new variable positive,
      // which is what the second pass looks for.
      variables[i] = 0;
      continue;
    }
    fresh_numbers.push_back(variables[i]);
    indexes[position++] = d.continuous_count + fresh++;
  }
  if (fresh == 0) return 0;
  auto* grown = alloc_array<ContinuousVariable>(static_cast<std::int64_t>(d.continuous_count) + fresh);
  if (d.continuous_count > 0) {
    std::memcpy(grown, d.continuous, sizeof(ContinuousVariable) * static_cast<std::size_t>(d.continuous_count));
  }
  int not_numeric = 0;
  // The second pass meets the new variables in the same order as the first, so each lands at the
  // position already handed out in `indexes`.
  std::int32_t next = d.continuous_count;
  for (std::int32_t i = 0; i < count; ++i) {
    if (variables[i] <= 0) continue;
    ContinuousVariable& v = grown[next++];
    host_variable_descriptor(data_set, static_cast<std::uint32_t>(variables[i]), &v.descriptor);
    // A variable without a descriptor counts as not numeric. Its entry stays positive so that the
    // caller can tell which ones failed.
    if (v.descriptor != nullptr && v.descriptor->type == kVariableNumeric) {
      variables[i] = 0;
    } else {
      not_numeric = 1;
    }
  }
  // The grown table is installed even when the result is 1, so the positions in `indexes` refer to
  // existing entries either way.
  d.continuous = grown;
  d.continuous_count += fresh;
  return not_numeric;
}

// Stops at the first match; an empty list gives 0.
int has_class_variable(const DesignDescription* design, std::int32_t count, const std::int32_t* variables) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (find_class_variable(design, static_cast<std::uint32_t>(variables[i])) >= 0) return 1;
  }
  return 0;
}
