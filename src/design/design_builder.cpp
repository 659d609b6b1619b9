// The fixed design from the MODEL effect list, and the variable tables shared with the
// EFFECT statement reader. Every array comes from the main allocator and lives for the step;
// the CLASS list and its strides share one allocation per effect.
#include "design/design_builder.h"

#include <cstring>

#include "host/host_memory.h"
#include "design/parsed_effect.h"
#include "qor/abi/dataset.h"

namespace {

template <typename T>
T* alloc_array(std::int64_t count) {
  if (count <= 0) return nullptr;
  return static_cast<T*>(alloc_main_zeroed(count * static_cast<std::int64_t>(sizeof(T))));
}

std::int32_t* copy_codes(const CodeList& list) {
  std::int32_t* out = alloc_array<std::int32_t>(list.count);
  if (out != nullptr) std::memcpy(out, list.codes, sizeof(std::int32_t) * static_cast<std::size_t>(list.count));
  return out;
}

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
  e->classes = alloc_array<std::int32_t>(2 * static_cast<std::int64_t>(e->class_count));
  std::memcpy(e->classes, parsed->crossed.codes, sizeof(std::int32_t) * static_cast<std::size_t>(e->crossed_count));
  if (e->nested_count > 0) {
    std::memcpy(e->classes + e->crossed_count, parsed->nested.codes, sizeof(std::int32_t) * static_cast<std::size_t>(e->nested_count));
  }
  e->crossed = e->classes;
  e->nested = e->classes + e->crossed_count;
  e->strides = e->classes + e->class_count;
}


}  // namespace

std::int32_t class_display_width(std::int32_t design_width, const VariableDescriptor* v) {
  if (design_width > 0) return design_width;
  if (design_width == 0) return 16;
  if (v->format_name_length != 0 || v->format_width != 0) return v->format_width;
  if (v->type == 2) return v->length;
  return 12;
}

std::int32_t find_class_variable(const DesignDescription* design, std::uint32_t variable_number) {
  for (std::int32_t i = 0; i < design->class_count; ++i) {
    const VariableDescriptor* v = design->classes[i].descriptor;
    if (v != nullptr && v->variable_number == variable_number) return i;
  }
  return -1;
}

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

void init_model_effect(ModelEffect* effect, const ParsedEffect* parsed) {
  effect->parsed = const_cast<ParsedEffect*>(parsed);
  effect->continuous_count = parsed->continuous.count;
  effect->continuous = copy_codes(parsed->continuous);
  fill_class_lists(effect, parsed);
  effect->name = copy_effect_name(parsed);
}

int build_design_description(DesignDescription* design, const DesignVariableSlots& slots,
                             ParsedEffect* const* effects, std::int32_t count, int noint,
                             int full_rank, std::int32_t name_limit) {
  DesignDescription& d = *design;
  d.name_limit = name_limit > 0 ? name_limit : 20;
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
    c.order_code = 'U';
    c.coding_kind = d.default_coding;
    c.ref = d.default_ref;
    c.display_width = class_display_width(d.default_width, c.descriptor);
    c.buffer_offset = d.total_width;
    d.total_width += c.display_width;
    if (c.display_width > d.widest_width) d.widest_width = c.display_width;
  }

  // Constructed-effect splitting is not built yet: every parsed effect becomes one record.
  d.parsed_effect_count = count;
  d.copies_per_parsed_effect = alloc_array<std::int32_t>(count);
  for (std::int32_t i = 0; i < count; ++i) d.copies_per_parsed_effect[i] = 1;
  ModelEffect* records = alloc_array<ModelEffect>(static_cast<std::int64_t>(count) + 1);
  d.effects = records + 1;
  d.effect_count = count;
  for (std::int32_t i = 0; i < count; ++i) {
    ModelEffect& e = d.effects[i];
    init_model_effect(&e, effects[i]);
    e.design = design;
    split_off_pieces(&e);
    e.parsed_name = e.name;
    if (e.piece_count > 0) build_effect_name(design, &e);
  }

  d.flags = static_cast<std::uint8_t>(noint != 0 ? (d.flags | kDesignNoIntercept) : (d.flags & ~kDesignNoIntercept));
  d.flags = static_cast<std::uint8_t>(full_rank != 0 ? (d.flags | kDesignFullRank) : (d.flags & ~kDesignFullRank));
  if (noint == 0) {
    d.effects = records;
    d.effects[0].name = alloc_array<char>(10);
    std::memcpy(d.effects[0].name, "Intercept", 10);
    ++d.effect_count;
  }
  d.row_states = alloc_array<EffectRowState>(d.effect_count);

  // Pieces carry no CLASS members until constructed effects are built, so every effect
  // depends on its own CLASS list only.
  for (std::int32_t i = 0; i < d.effect_count; ++i) {
    ModelEffect& e = d.effects[i];
    e.all_class_count = e.class_count;
    e.all_class_list = e.classes;
  }
  return 0;
}

void build_effect_design(DesignDescription* design, const DesignDescription* fixed,
                         ParsedEffect* const* effects, std::int32_t count) {
  DesignDescription& d = *design;
  d.class_count = fixed->class_count;
  d.classes = fixed->classes;
  d.continuous_count = fixed->continuous_count;
  d.continuous = fixed->continuous;
  d.piece_count = fixed->piece_count;
  d.pieces = fixed->pieces;
  d.default_order = fixed->default_order;
  d.default_ref = fixed->default_ref;
  d.default_width = fixed->default_width;
  d.widest_width = fixed->widest_width;
  d.total_width = fixed->total_width;
  d.name_limit = fixed->name_limit;
  d.flags = kDesignNoIntercept | kDesignNoStandardizing | kDesignNoColumnLabels;
  d.effect_count = count;
  d.effects = alloc_array<ModelEffect>(count);
  for (std::int32_t i = 0; i < count; ++i) {
    ModelEffect& e = d.effects[i];
    init_model_effect(&e, effects[i]);
    e.all_class_count = e.class_count;
    e.all_class_list = e.classes;
  }
  d.row_states = alloc_array<EffectRowState>(count);
}

void split_off_pieces(ModelEffect* e) {
  std::int32_t pieces = 0;
  for (std::int32_t i = 0; i < e->class_count; ++i) pieces += is_effect_code(e->classes[i]) ? 1 : 0;
  if (pieces == 0) return;
  e->piece_count = pieces;
  e->pieces = alloc_array<std::int32_t>(pieces);
  std::int32_t kept = 0, crossed_kept = 0, p = 0;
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
  if (kept == 0) {
    e->classes = e->crossed = e->nested = e->strides = e->all_class_list = nullptr;
    return;
  }
  e->crossed = e->classes;
  e->nested = e->classes + crossed_kept;
  e->strides = e->classes + kept;
  e->all_class_list = e->classes;
}
