// Row access of the levelization context. One record view per mode (formatted, raw, numbers)
// is built on first use and kept for the step, so a fetch is one host read into a fixed buffer and
// plain copies; levelize_row then indexes the row against the design's level tables.
#include "levelize/row_access.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "design/unknown_level_rule.h"
#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host/step_codes.h"
#include "levelize/combination_hash.h"
#include "levelize/level_ordering.h"
#include "levelize/row_level_store.h"
#include "qor/abi/missing_value.h"
#include "numeric/number_utils.h"
#include "host/message_names.h"
#include "qor/abi/dataset.h"
#include "parse/text_utils.h"

namespace {

// One slot of the record layout, in layout order.
struct LayoutSlot {
  char letter;                     // group letter ('z', 'y', 'c', 'w', 'f', 's' stored, 'a', 'b', 'e' extras)
  std::int32_t index;              // position inside the group
  const VariableDescriptor* bound; // variable bound to the slot, or null for a reserved slot
  std::int32_t width;
  std::int32_t kind;
};

// The record views: formatted CLASS texts and stored values; stored values only; neither.
enum class ViewKind { kFormatted, kRaw, kNumbers };

// The bytes a CLASS variable's formatted value is read in: its display width, or for a
// character value whose level has no leading blanks the whole formatted value, so that the
// blanks go before the display width (TRUNCATE=) cuts it: "  Q" cut to 1 is Q, not a blank.
std::int32_t class_fetch_width(const ClassVariable& v) {
  const VariableDescriptor& d = *v.descriptor;
  if (d.type == kVariableNumeric || v.keep_position) return v.display_width;
  return std::max(v.display_width, d.format_width > 0 ? d.format_width : d.default_width);
}

// Calls visit(slot, offset) for every slot of the view's layout; returns the record size.
template <typename Visit>
std::int32_t walk_layout(const LevelizationContext& c, ViewKind kind, Visit visit) {
  const bool formatted = kind == ViewKind::kFormatted;
  const DesignDescription& d = *c.design;
  std::int32_t offset = 0;
  auto put = [&](const LayoutSlot& slot) {
    visit(slot, offset);
    offset += slot.width;
  };
  for (std::int32_t i = 0; i < d.continuous_count; ++i) put({'z', i, d.continuous[i].descriptor, 8, kBindStored});
  if (c.extra_b != nullptr) put({'B', 0, c.extra_b->descriptor, 8, kBindStored});
  for (std::int32_t i = 0; i < c.response_count; ++i) {
    const VariableDescriptor* v = c.responses[i].descriptor;
    put({'y', i, v != nullptr && v->type == kVariableNumeric ? v : nullptr, 8, kBindStored});
  }
  if (c.extra_a != nullptr) put({'A', 0, c.extra_a->descriptor, 8, kBindStored});
  if (c.extra_c != nullptr) put({'C', 0, c.extra_c->descriptor, 8, kBindStored});
  if (formatted) {
    for (std::int32_t k = 0; k < d.class_count; ++k) {
      const ClassVariable& v = d.classes[k];
      if (v.descriptor != nullptr) put({'c', k, v.descriptor, class_fetch_width(v), kBindFormatted});
    }
  }
  if (c.weights != nullptr) {
    put({'w', 0, c.weights->descriptor, 8, kBindStored});
  } else {
    put({'w', -1, nullptr, 8, kBindStored});
  }
  put({'f', 0, c.frequency != nullptr ? c.frequency->descriptor : nullptr, 8, kBindStored});
  if (kind == ViewKind::kNumbers) return offset;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    if (v.descriptor == nullptr) continue;
    const bool numeric = v.descriptor->type == kVariableNumeric;
    put({'s', k, v.descriptor, numeric ? 8 : v.descriptor->length, kBindStored});
  }
  return offset;
}

// The one-time warning for a display width below the format's width.
void check_display_width(ClassVariable& v) {
  if (v.width_message_given) return;
  const VariableDescriptor& d = *v.descriptor;
  const std::int32_t wanted = d.format_width > 0 ? d.format_width : d.default_width;
  if (v.display_width >= wanted) return;
  v.width_message_given = 1;
  if (v.own_message_catalog != 0) {
    host_issue_message(v.own_message_catalog, v.own_message_number, d.name_length, d.name, v.display_width);
  } else {
    host_issue_message(kVariableCatalog, msg::kDisplayWidthShort, d.name_length, d.name, v.display_width);
  }
}

struct ViewSlots {
  void*& view;
  unsigned char*& row;
  std::int32_t& size;
};

ViewSlots view_slots(DataSetAccess& a, ViewKind kind) {
  switch (kind) {
    case ViewKind::kFormatted: return {a.formatted_view, a.formatted_row, a.formatted_size};
    case ViewKind::kRaw: return {a.raw_view, a.raw_row, a.raw_size};
    default: return {a.numbers_view, a.numbers_row, a.numbers_size};
  }
}

void build_view(LevelizationContext& c, ViewKind kind) {
  DataSetAccess& a = *c.data_access;
  const ViewSlots slots = view_slots(a, kind);
  void*& view = slots.view;
  unsigned char*& row = slots.row;
  std::int32_t& size = slots.size;
  std::int32_t bindings = 0;
  size = walk_layout(c, kind, [&](const LayoutSlot&, std::int32_t) { ++bindings; });
  if (row != nullptr) host_free(module_interface()->main_allocator, row, -1, 4);
  row = static_cast<unsigned char*>(alloc_main_zeroed(size > 0 ? size : 8));
  if (host_create_record_view(a.data_set, bindings, &view) != 0 || view == nullptr) {
    view = nullptr;
    return;
  }
  walk_layout(c, kind, [&](const LayoutSlot& s, std::int32_t offset) {
    if (s.bound == nullptr) return;
    if (s.letter == 'c' || (s.letter == 's' && s.bound->type == kVariableNumeric)) {
      check_display_width(c.design->classes[s.index]);
    }
    if (s.letter == 'c') {
      std::uint32_t number = s.bound->variable_number;
      host_declare_variables(a.data_set, kDeclareVariablesCode, &number, 1);
    }
    host_bind_view_variable(view, s.bound->variable_number, 0, static_cast<std::uintptr_t>(offset), s.width, s.kind, 0, 0);
  });
  host_finish_view(view);
}

double read_double(const unsigned char* p) {
  double x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Slot of a buffer letter ("zcubywf" in that order), or -1 for a letter that takes no buffer.
constexpr int buffer_slot(char letter) {
  switch (letter) {
    case 'z': return 0;
    case 'c': return 1;
    case 'u': return 2;
    case 'b': return 3;
    case 'y': return 4;
    case 'w': return 5;
    case 'f': return 6;
    default: return -1;
  }
}

// Each letter's buffer from the argument list, null when the letter is absent.
struct LetterBuffers {
  void* of[7] = {};
  bool has_class_texts = false;  // 'c' was given
  explicit LetterBuffers(const char* letters, void** buffers) {
    int n = 0;
    for (const char* p = letters; *p != '\0'; ++p) {
      const int slot = buffer_slot(*p);
      if (slot >= 0) of[slot] = buffers[n++];
      if (*p == 'c') has_class_texts = true;
    }
  }
  void* get(char letter) const {
    const int slot = buffer_slot(letter);
    return slot >= 0 ? of[slot] : nullptr;
  }
};

// Compares the row's levels with table row r: nested part first, then crossed.
int compare_combination(const ModelEffect& e, const std::int32_t* row_levels, const std::int32_t* row) {
  for (std::int32_t j = 0; j < e.nested_count; ++j) {
    const std::int32_t key = row_levels[e.nested[j]];
    const std::int32_t have = row[e.crossed_count + j];
    if (key != have) return key < have ? -1 : 1;
  }
  for (std::int32_t j = 0; j < e.crossed_count; ++j) {
    const std::int32_t key = row_levels[e.crossed[j]];
    if (key != row[j]) return key < row[j] ? -1 : 1;
  }
  return 0;
}

// Binary search of the sorted table (last and first row tried first); the row count when
// no row holds the levels.
std::int32_t search_combination_table(const ModelEffect& e, const std::int32_t* row_levels) {
  const std::int32_t n = e.combination_count;
  const std::int32_t width = e.class_count;
  const std::int32_t* table = e.combination_table;
  const int last = compare_combination(e, row_levels, table + static_cast<std::int64_t>(n - 1) * width);
  if (last == 0) return n - 1;
  if (n == 1) return n;
  const int first = compare_combination(e, row_levels, table);
  if (first == 0) return 0;
  std::int32_t lo = 0;
  std::int32_t hi = n - 1;
  while (hi - 1 > lo) {
    const std::int32_t mid = (lo + hi) / 2;
    const int cmp = compare_combination(e, row_levels, table + static_cast<std::int64_t>(mid) * width);
    if (cmp == 0) return mid;
    if (cmp > 0) {
      lo = mid;  // the row is below the key
    } else {
      hi = mid;
    }
  }
  return n;
}

}  // namespace

int begin_pass(LevelizationContext* context) {
  context->row_ordinal = -1;
  if (context->data_access == nullptr || context->data_access->data_set == nullptr) return 0;
  return host_begin_pass(context->data_access->data_set, kBeginPassCode, 0) != 0 ? 1 : 0;
}

void fetch_view_record(void* view, void* row) {
  auto* header = static_cast<RecordViewHeader*>(view);
  if (header->fetch_routine != nullptr) {
    header->destination = row;
    header->fetch_routine(header);
  } else {
    host_fetch_view_record(view, row);
  }
}

bool read_next_record(void* data_set) {
  auto* reader = static_cast<DataSetReaderHeader*>(data_set);
  ReadRequest request{};
  request.reader = reader;
  if (reader->flags & kReaderHostDriven) {
    host_read_next(&request);
    return reader->current_record != nullptr;
  }
  request.code = kReadCodeNext;
  request.flags = kReadRequestOwnRoutine;
  const std::int32_t status = reader->read_routine != nullptr ? reader->read_routine(&request) : -1;
  reader->status = status;
  if (status == 0) {
    if ((reader->flags & kReaderNotCounted) == 0) ++reader->row_count;
    reader->current_record = request.record;
  } else {
    host_resolve_read_status(&request, status, 1);
  }
  return reader->current_record != nullptr;
}

int read_next_row(LevelizationContext* context) {
  if (context->data_access == nullptr || context->data_access->data_set == nullptr) return 0;
  if (!read_next_record(context->data_access->data_set)) return 0;
  ++context->row_ordinal;
  return 1;
}

int begin_pass_request(LevelizationContext* context) {
  context->row_ordinal = -1;
  if (context->data_access == nullptr || context->data_access->data_set == nullptr) return 0;
  ReadRequest request{};
  request.reader = static_cast<DataSetReaderHeader*>(context->data_access->data_set);
  request.code = kReadCodeStartPass;
  host_request_rewind(&request);
  return 0;
}

int read_next_row_request(LevelizationContext* context) {
  if (context->data_access == nullptr || context->data_access->data_set == nullptr) return 0;
  ReadRequest request{};
  request.reader = static_cast<DataSetReaderHeader*>(context->data_access->data_set);
  request.code = kReadCodeNext;
  // The host answers 0 at the end of the data, non-zero when it delivered an observation.
  if (host_request_next(&request) == 0) return 0;
  ++context->row_ordinal;
  return 1;
}

void install_read_closures(LevelizationContext* context) {
  auto install = [](auto& slot, auto routine) {
    if (slot.host_closure != nullptr) return;
    make_module_closure(reinterpret_cast<HostRoutine>(routine), &slot.host_closure);
    slot.routine = routine;
  };
  const bool by_request = context->design != nullptr && (context->design->flags & kDesignRequestReading) != 0;
  install(context->begin_closure, by_request ? &begin_pass_request : &begin_pass);
  install(context->next_row_closure, by_request ? &read_next_row_request : &read_next_row);
  install(context->fetch_closure, &fetch_row_fields);
}

void prepare_row_views(LevelizationContext* context) {
  if (context->data_access != nullptr && context->data_access->raw_view == nullptr) build_view(*context, ViewKind::kRaw);
}

int fetch_row_fields(LevelizationContext* context, const char* letters, void** buffers) {
  LevelizationContext& c = *context;
  const LetterBuffers to(letters, buffers);
  const bool formatted = c.formatted_wanted != 0 || to.has_class_texts;
  const bool want_stored = to.get('u') != nullptr || to.get('b') != nullptr;
  const ViewKind kind = formatted ? ViewKind::kFormatted : want_stored ? ViewKind::kRaw : ViewKind::kNumbers;
  c.weight_count = c.weights != nullptr ? 1 : 0;
  DataSetAccess& a = *c.data_access;
  if (formatted && a.formatted_view == nullptr) build_view(c, ViewKind::kFormatted);
  if (a.raw_view == nullptr) build_view(c, ViewKind::kRaw);
  if (kind == ViewKind::kNumbers && a.numbers_view == nullptr) build_view(c, ViewKind::kNumbers);
  const ViewSlots slots = view_slots(a, kind);
  void* view = slots.view;
  unsigned char* row = slots.row;
  if (view == nullptr) return 0;  // the host refused the view: nothing can be read
  fetch_view_record(view, row);
  const DesignDescription& d = *c.design;
  std::int32_t numeric_rank = 0;
  std::int32_t character_rank = 0;
  walk_layout(c, kind, [&](const LayoutSlot& s, std::int32_t offset) {
    const unsigned char* p = row + offset;
    switch (s.letter) {
      case 'z':
        if (auto* z = static_cast<double*>(to.get('z'))) z[s.index] = read_double(p);
        break;
      case 'y':
        if (auto* y = static_cast<double*>(to.get('y'))) y[s.index] = read_double(p);
        break;
      case 'A':
        c.extra_a->value = read_double(p);
        break;
      case 'B':
        c.extra_b->value = read_double(p);
        break;
      case 'C':
        c.extra_c->value = read_double(p);
        break;
      case 'c':
        if (auto* texts = static_cast<char**>(to.get('c')); texts != nullptr && texts[s.index] != nullptr) {
          // A value read wider than its display width loses its leading blanks first.
          const std::int32_t shown = d.classes[s.index].display_width;
          char* text = reinterpret_cast<char*>(row + offset);
          if (s.width > shown && text[0] == ' ') justify_text(text, s.width, 'L', nullptr, nullptr);
          std::memcpy(texts[s.index], text, static_cast<std::size_t>(std::min(s.width, shown)));
        }
        break;
      case 'w':
        if (auto* w = static_cast<double*>(to.get('w')); w != nullptr && s.index >= 0) {
          const double value = read_double(p);
          *w = is_missing(value) ? missing_value() : value;  // mean of the one weight variable
        }
        break;
      case 'f':
        if (auto* f = static_cast<double*>(to.get('f')); f != nullptr && s.bound != nullptr) *f = read_double(p);
        break;
      case 's':
        if (!want_stored) break;
        if (d.classes[s.index].descriptor->type == kVariableNumeric) {
          if (auto* u = static_cast<double*>(to.get('u'))) u[numeric_rank] = read_double(p);
          ++numeric_rank;
        } else {
          if (auto* b = static_cast<StoredText*>(to.get('b'))) {
            std::memcpy(b[character_rank].buffer, p, static_cast<std::size_t>(s.width));
            b[character_rank].length = s.width;
          }
          ++character_rank;
        }
        break;
      default:
        break;
    }
  });
  return 1;
}

std::int32_t find_combination_index(const ModelEffect& e, const std::int32_t* row_levels) {
  const std::int32_t n = e.combination_count;
  if (n <= 0) return n;
  if (e.class_count == 1) {
    // n sorted distinct levels running from 0 to n - 1: row k holds level k.
    const std::int32_t* table = e.combination_table;
    if (table[0] == 0 && table[n - 1] == n - 1) {
      const std::int32_t level = row_levels[e.crossed_count == 1 ? e.crossed[0] : e.nested[0]];
      return level >= 0 && level < n ? level : n;
    }
  }
  const bool hashed = n >= kHashedCombinationCount;
  if (hashed) {
    const std::int32_t row = find_hashed_combination(e, row_levels);
    if (row >= 0) return row;
  }
  const std::int32_t row = search_combination_table(e, row_levels);
  if (hashed && row < n) drop_combination_hash(e);
  return row;
}

// The two halves of levelize_row: reading the row and finding its CLASS levels (the flags of
// unknown levels), then the continuous values, products and combinations.
std::int32_t fetch_and_find_levels(LevelizationContext* context, double* responses, double* weight,
                                   double* frequency);
std::int32_t finish_row_flags(LevelizationContext* context, std::int32_t flags, double* responses, double* weight,
                              double* frequency);

namespace {

thread_local SharedRowFetch* active_row_fetch = nullptr;

// The current row's level indexes from the level pass's store, or null when the row must be
// looked up: no store for this BY group and variable table, a pass that wants the formatted
// values, a design with constructed effects or LAG indexing, or a value the store lacks.
const std::int32_t* stored_row_levels(const LevelizationContext& c, const DesignDescription& d) {
  if (c.row_level_store == nullptr || c.formatted_wanted != 0 || d.piece_count > 0 || d.lag_indexing) return nullptr;
  const std::int32_t* codes =
      c.row_level_store->row(d.classes, d.class_count, c.data_access->group_number, c.row_ordinal);
  if (codes == nullptr) return nullptr;
  for (std::int32_t i = 0; i < d.class_count; ++i) {
    if (codes[i] == RowLevelStore::kLookUp && d.classes[i].descriptor != nullptr) return nullptr;
  }
  return codes;
}

// The shared fetch of the current row for this context and design, or null.
SharedRowFetch* shared_fetch_for(LevelizationContext* context, const DesignDescription& d) {
  SharedRowFetch* f = active_row_fetch;
  if (f == nullptr || f->context != context || d.piece_count > 0 || d.lag_indexing) return nullptr;
  return f;
}

// Restores the values and levels of the current row fetched before; false when this call
// wants a value that fetch did not read.
bool reuse_row_fetch(const SharedRowFetch& f, LevelizationContext& c, const DesignDescription& d, double* responses,
                     double* weight, double* frequency) {
  if (!f.valid || (responses != nullptr && !f.has_responses) || (weight != nullptr && !f.has_weight) ||
      (frequency != nullptr && !f.has_frequency) || f.levels.size() != static_cast<std::size_t>(d.class_count) ||
      f.continuous.size() != static_cast<std::size_t>(d.continuous_count)) {
    return false;
  }
  std::copy(f.levels.begin(), f.levels.end(), c.row_levels);
  std::copy(f.continuous.begin(), f.continuous.end(), c.row_continuous);
  if (responses != nullptr) std::copy(f.responses.begin(), f.responses.end(), responses);
  if (weight != nullptr) *weight = f.weight;
  if (frequency != nullptr) *frequency = f.frequency;
  return true;
}

}  // namespace

SharedRowFetch::SharedRowFetch(LevelizationContext* c) : context(c), previous(active_row_fetch) {
  active_row_fetch = this;
}

SharedRowFetch::~SharedRowFetch() { active_row_fetch = previous; }

std::int32_t levelize_row(LevelizationContext* context, double* responses, double* weight, double* frequency) {
  LevelizationContext& c = *context;
  DesignDescription& d = *c.design;
  if (c.fetch_closure.routine == nullptr) install_read_closures(context);
  SharedRowFetch* shared = shared_fetch_for(context, d);
  std::int32_t flags = 0;
  if (shared != nullptr && reuse_row_fetch(*shared, c, d, responses, weight, frequency)) {
    flags = shared->class_flags;
  } else {
    flags = fetch_and_find_levels(context, responses, weight, frequency);
    if (shared != nullptr) {
      SharedRowFetch& f = *shared;
      f.valid = true;
      f.class_flags = flags;
      f.levels.assign(c.row_levels, c.row_levels + d.class_count);
      f.continuous.assign(c.row_continuous, c.row_continuous + d.continuous_count);
      f.has_responses = responses != nullptr;
      if (responses != nullptr) f.responses.assign(responses, responses + c.response_count);
      f.has_weight = weight != nullptr;
      if (weight != nullptr) f.weight = *weight;
      f.has_frequency = frequency != nullptr;
      if (frequency != nullptr) f.frequency = *frequency;
    }
  }
  return finish_row_flags(context, flags, responses, weight, frequency);
}

std::int32_t fetch_and_find_levels(LevelizationContext* context, double* responses, double* weight,
                                   double* frequency) {
  LevelizationContext& c = *context;
  DesignDescription& d = *c.design;
  const std::int32_t* stored = stored_row_levels(c, d);
  // Letters and buffers in step: the getter takes one buffer per letter given. With the
  // row's levels stored, the formatted CLASS values are not needed.
  char letters[6] = "zc";
  void* buffers[5] = {c.row_continuous, c.class_value_buffers};
  int n = stored != nullptr ? 1 : 2;
  auto add = [&](char letter, void* buffer) {
    if (buffer == nullptr) return;
    letters[n] = letter;
    buffers[n++] = buffer;
  };
  add('y', responses);
  add('w', weight);
  add('f', frequency);
  letters[n] = '\0';
  // A row whose levels are stored, of a design without continuous values, that wants no
  // response, weight or frequency and has no extra variable to test, has nothing to read.
  const bool nothing_to_read = stored != nullptr && n == 1 && d.continuous_count == 0 && c.extra_a == nullptr &&
                               c.extra_b == nullptr && c.extra_c == nullptr;
  if (!nothing_to_read) c.fetch_closure.routine(context, letters, buffers);
  for (std::int32_t i = 0; i < d.class_count; ++i) {
    ClassVariable& v = d.classes[i];
    if (v.descriptor == nullptr) continue;
    c.row_levels[i] = stored != nullptr ? stored[i] : find_level_index(context, &v, c.class_value_buffers[i]);
  }
  return unknown_level_flags(c, d, c.row_levels);
}

std::int32_t unknown_level_flags(const LevelizationContext& c, const DesignDescription& d, const std::int32_t* levels) {
  const UnknownLevelRule* rule = d.unknown_levels;
  assert(rule == nullptr || rule->class_count == d.class_count);
  std::int32_t flags = 0;
  bool allowed = false;  // some value without a level that the rule allows
  for (std::int32_t i = 0; i < d.class_count; ++i) {
    if (d.classes[i].descriptor == nullptr || levels[i] >= 0) continue;
    bool response_slot = false;
    for (std::int32_t r = 0; r < c.response_count; ++r) {
      if (c.response_level_slots != nullptr && c.response_level_slots[r] == c.row_levels + i) response_slot = true;
    }
    if (response_slot) {
      flags |= kRowMissingResponse;
    } else if (rule == nullptr || i >= rule->class_count || rule->drops[i]) {
      flags |= kRowNotPlaced | kRowUnknownLevel;
    } else {
      flags |= kRowUnknownLevel;
      allowed = true;
    }
  }
  if (allowed && (flags & kRowNotPlaced) == 0 && misses_every_member(*rule, levels)) flags |= kRowNotPlaced;
  return flags;
}

std::int32_t finish_row_flags(LevelizationContext* context, std::int32_t flags, double* responses, double* weight,
                              double* frequency) {
  LevelizationContext& c = *context;
  DesignDescription& d = *c.design;
  // A LAG piece without a lagged row leaves the row placed when the design's effects do not
  // use it: every effect's pieces stay usable. A CLASS value the row lacks is never forgiven
  // here: the step's rule has decided on those for every design alike.
  const std::int32_t lag_flags = d.lag_indexing ? set_lag_sources(context) : 0;
  if ((lag_flags & kRowNotPlaced) != 0 && (flags & kRowNotPlaced) == 0) {
    bool usable = true;
    for (std::int32_t e = 0; e < d.effect_count && usable; ++e) {
      if (d.effects[e].piece_count > 0 && check_constructed_row(&flags, context, &d, e) != 1) usable = false;
    }
    if (!usable) flags |= kRowNotPlaced;
  }

  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    const ContinuousVariable& v = d.continuous[i];
    if (v.descriptor == nullptr) continue;
    double& x = c.row_continuous[i];
    if (is_missing(x)) {
      flags |= kRowNotPlaced | kRowMissingContinuous;
    } else if ((d.flags & kDesignNoStandardizing) == 0) {
      x = v.half_range > 0 ? (x - v.centre) / v.half_range : 0.0;
    }
  }

  if (c.extra_b != nullptr && is_missing(c.extra_b->value)) flags |= kRowNotPlaced;
  if (c.extra_c != nullptr && is_missing(c.extra_c->value)) flags |= kRowMissingResponse;
  if (responses != nullptr && has_nan(responses, c.response_count)) flags |= kRowMissingResponse;
  if (c.extra_a != nullptr && is_missing(c.extra_a->value)) flags |= kRowMissingResponse;

  if (weight != nullptr && c.weights != nullptr && (is_missing(*weight) || !(*weight > 0))) flags |= kRowBadWeight;
  if (frequency != nullptr && c.frequency != nullptr && (is_missing(*frequency) || !(*frequency > 0))) {
    flags |= kRowBadWeight;
  }

  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    const ModelEffect& effect = d.effects[e];
    EffectRowState& state = d.row_states[e];
    if (effect.piece_count > 0) check_constructed_row(&flags, context, &d, e);
    double product = 1.0;
    for (std::int32_t j = 0; j < effect.continuous_count; ++j) {
      const ContinuousVariable& v = d.continuous[effect.continuous[j]];
      if (v.descriptor == nullptr) continue;
      const double x = c.row_continuous[effect.continuous[j]];
      if (is_missing(x) || is_missing(product)) {
        product = missing_value();
      } else {
        product *= x;
      }
    }
    state.covariate_product = product;
    if (is_missing(product)) flags |= kRowMissingProduct;

    if (effect.column_count == 0) {
      state.combination_index = -1;
    } else if (effect.class_count == 0) {
      state.combination_index = 0;
    } else if (effect.combination_table == nullptr) {
      state.combination_index = -1;
    } else {
      state.combination_index = find_combination_index(effect, c.row_levels);
      if (state.combination_index >= effect.combination_count) flags |= kRowNotPlaced | kRowMissingProduct;
    }
  }
  return flags;
}

void map_response_levels(LevelizationContext* context) {
  LevelizationContext& c = *context;
  const DesignDescription& d = *c.design;
  for (std::int32_t r = 0; r < c.response_count; ++r) {
    c.response_level_slots[r] = nullptr;
    const VariableDescriptor* y = c.responses[r].descriptor;
    if (y == nullptr) continue;
    for (std::int32_t k = 0; k < d.class_count; ++k) {
      const VariableDescriptor* v = d.classes[k].descriptor;
      if (v != nullptr && v->variable_number == y->variable_number) {
        c.response_level_slots[r] = &c.row_levels[k];
        break;
      }
    }
  }
}

int fetch_and_test_responses(LevelizationContext* context, void* responses) {
  return (levelize_row(context, static_cast<double*>(responses), nullptr, nullptr) & kRowUnusable) == 0 ? 1 : 0;
}

int fetch_and_test_weight(LevelizationContext* context, void* weight) {
  return (levelize_row(context, nullptr, static_cast<double*>(weight), nullptr) & kRowUnusable) == 0 ? 1 : 0;
}

void* open_stored_block_view(void* data_set, const std::vector<StoredViewField>& fields) {
  void* view = nullptr;
  if (host_create_record_view(data_set, static_cast<std::int32_t>(fields.size()), &view) != 0 || view == nullptr) {
    return nullptr;
  }
  bool bound = static_cast<RecordViewHeader*>(view)->fetch_routine == nullptr;
  for (const StoredViewField& f : fields) {
    bound = bound && host_bind_view_variable(view, f.number, 0, static_cast<std::uintptr_t>(f.offset), f.width,
                                             kBindStored, 0, 0) == 0;
  }
  if (!bound || host_finish_view(view) != 0) {
    host_free_record_view(view);
    return nullptr;
  }
  return view;
}
