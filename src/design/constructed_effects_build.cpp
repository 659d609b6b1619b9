// build_constructed_effects: a first walk over the EFFECT statements checks their variable
// lists and reserves piece records (split statements reserve one per piece they may make); a
// second walk fills the pieces statement after statement. Records a statement does not use
// stay zeroed (kind 0) at the end of the array. Everything lives for the step.
#include "design/constructed_effects_build.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "design/design_builder.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/dataset.h"
#include "host/message_names.h"

namespace {

// The line and text of the first value of a variable that is not a number, when the host kept it.
bool first_text_value(void* data_set, std::int32_t variable, std::string* line, std::string_view* text) {
  std::int64_t at = 0;
  const char* value = nullptr;
  std::int32_t length = 0;
  if (host_parser_variable_text(data_set, variable, &at, &value, &length) != 0) return false;
  *line = std::to_string(at);
  *text = std::string_view(value, static_cast<std::size_t>(length));
  return true;
}

template <typename T>
T* alloc_array(std::int64_t count) {
  if (count <= 0) return nullptr;
  return static_cast<T*>(alloc_main_zeroed(count * static_cast<std::int64_t>(sizeof(T))));
}

int name_arg(const EffectStatementRequest& s) { return s.name_length; }

VariableDescriptor* descriptor_of(void* data_set, std::int32_t number) {
  VariableDescriptor* d = nullptr;
  if (number > 0) host_variable_descriptor(data_set, static_cast<std::uint32_t>(number), &d);
  return d;
}

// Reports every non-numeric variable left in `variables`.
void report_not_numeric(void* data_set, const EffectStatementRequest& s, const std::int32_t* variables,
                        std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (variables[i] <= 0) continue;
    const VariableDescriptor* v = descriptor_of(data_set, variables[i]);
    if (v == nullptr) continue;
    std::string line;
    std::string_view text;
    if (first_text_value(data_set, variables[i], &line, &text)) {
      host_issue_message(kEffectCatalog, msg::kConstructedValueNotNumeric, v->name_length, v->name, name_arg(s), s.name,
                         static_cast<int>(line.size()), line.data(), static_cast<int>(text.size()), text.data());
    } else {
      host_issue_message(kEffectCatalog, msg::kConstructedVariableNotNumeric, v->name_length, v->name, name_arg(s), s.name);
    }
  }
}

// Continuous positions of `count` variables (new ones appended); false after reporting a non-numeric one.
bool map_continuous(DesignDescription* d, void* data_set, const EffectStatementRequest& s, const std::int32_t* numbers,
                    std::int32_t count, std::int32_t* out) {
  std::vector<std::int32_t> work(numbers, numbers + count);
  if (add_continuous_variables(data_set, d, count, work.data(), out) != 0) {
    report_not_numeric(data_set, s, work.data(), count);
    raise_severity(d, kStatusAfterError);
    return false;
  }
  return true;
}

int fail(DesignDescription* d, std::int32_t severity) {
  raise_severity(d, severity);
  return 1;
}

char* copy_name(const char* text, std::int32_t length) {
  char* out = alloc_array<char>(static_cast<std::int64_t>(length) + 1);
  if (length > 0) std::memcpy(out, text, static_cast<std::size_t>(length));
  return out;
}

// The memory a constructed effect's columns need at least: their cross products, c^2 doubles
// held dense, twice (the fit keeps them for the relations between effects and works on a
// copy; the estimability basis and the Type III rows are of that size too); and, for each
// record, the products of its values in the effect's columns beyond the equations' dense
// leading corner, which the sums of the equations log (16 bytes each, twice while they are
// sorted by row).
constexpr double kCrossProductBytes = 2.0 * sizeof(double);
constexpr double kLoggedPairBytes = 16.0;
constexpr std::int64_t kDenseCornerColumns = 512;

// The memory the step can use, as the host reports it (the machine's available memory, no more
// than the room under an address-space or control-group limit).
double step_memory_bytes() {
  std::int32_t units = 0;
  host_available_memory(&units, 0);
  return 256.0 * units;
}

// The memory an effect of `columns` columns, of which a record fills `entries`, needs over
// `records` records.
double effect_bytes(std::int64_t columns, std::int64_t entries, std::int64_t records) {
  const double c = static_cast<double>(columns);
  const double logged = static_cast<double>(std::max<std::int64_t>(entries - kDenseCornerColumns, 0));
  return kCrossProductBytes * c * c + kLoggedPairBytes * static_cast<double>(records) * logged * logged;
}

// A size as a reader takes it in: bytes, KB, MB, GB or TB (1024 each), three figures.
std::string size_text(double bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t u = 0;
  while (bytes >= 1024.0 && u + 1 < std::size(units)) {
    bytes /= 1024.0;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof text, u == 0 || bytes >= 100.0 ? "%.0f %s" : "%.3g %s", bytes, units[u]);
  return text;
}

// The step's memory and records, as a SPLINE or POLYNOMIAL statement's size is measured.
struct StepRoom {
  double memory;
  std::int64_t records;
};

// Refuses a SPLINE or POLYNOMIAL statement whose options make an effect larger than the step's
// memory holds, before anything is made for it: the ERROR names the option, the columns and the
// largest smaller value that fits, and a NOTE the memory needed and at hand. True when refused.
bool refuse_size(DesignDescription* d, const EffectStatementRequest& s, std::int32_t variables, const StepRoom& room) {
  const SizeFits fits = [&](std::int64_t columns, std::int64_t entries) {
    return effect_bytes(columns, entries, room.records) <= room.memory;
  };
  const SizeOption size = s.kind == kSpline ? spline_size(s, variables, fits) : polynomial_size(s, variables, fits);
  if (fits(size.columns, size.entries)) return false;
  auto text = [](const std::string& t) { return static_cast<int>(t.size()); };
  const auto columns = static_cast<long long>(size.columns);
  if (size.smaller.empty()) {
    host_issue_message(kEffectCatalog, msg::kConstructedTooLargeAnyValue, name_arg(s), s.name, columns,
                       text(size.option), size.option.data());
  } else {
    host_issue_message(kEffectCatalog, msg::kConstructedTooLarge, name_arg(s), s.name, columns, text(size.option),
                       size.option.data(), text(size.smaller), size.smaller.data());
  }
  const std::string need = size_text(effect_bytes(size.columns, size.entries, room.records));
  const std::string have = size_text(room.memory);
  host_issue_message(kEffectCatalog, msg::kConstructedMemory, columns, name_arg(s), s.name, text(need), need.data(),
                     text(have), have.data());
  raise_severity(d, kStatusAfterError);
  return true;
}

// Pass 1 for one statement: its piece reservation, or -1 after a reported error.
std::int64_t reserve_pieces(DesignDescription* d, EffectStatementRequest* s, std::int32_t* lag_groups,
                            const StepRoom& room) {
  if (s->variable_count <= 0) {
    host_issue_message(kEffectCatalog, msg::kConstructedNoVariables, name_arg(*s), s->name);
    raise_severity(d, kStatusStatementRefused);
    return -1;
  }
  const std::int32_t u = remove_duplicate_ints(s->variables, s->variable_count);
  s->variable_count = u;
  switch (s->kind) {
    case kLag:
      if (s->within_count >= 2 || s->design_role > 0) ++*lag_groups;
      return 1;
    case kPolynomial:
      if (refuse_size(d, *s, u, room)) return -1;
      return reserve_polynomial_pieces(*s, u);
    case kSpline: {
      std::int64_t reserved = 0;
      if (reserve_spline_pieces(d, s, u, &reserved) != 0 || refuse_size(d, *s, u, room)) return -1;
      return reserved;
    }
    default:
      return 1;
  }
}

int build_multimember(DesignDescription* d, void* data_set, ConstructedEffect& p, const EffectStatementRequest& s) {
  p.noeffect = s.noeffect;
  p.stdize = s.stdize;
  p.name = const_cast<char*>(s.name);
  p.name_length = s.name_length;
  if (s.weight_given && s.weight_count != s.variable_count) {
    host_issue_message(kEffectCatalog, msg::kMultimemberWeightCount, name_arg(s), s.name);
    return fail(d, kStatusAfterError);
  }
  bool refused = false;
  p.class_count = s.variable_count;
  p.classes = alloc_array<std::int32_t>(s.variable_count);
  for (std::int32_t i = 0; i < s.variable_count; ++i) {
    p.classes[i] = find_class_variable(d, static_cast<std::uint32_t>(s.variables[i]));
    if (p.classes[i] >= 0) continue;
    const VariableDescriptor* v = descriptor_of(data_set, s.variables[i]);
    host_issue_message(kEffectCatalog, msg::kMultimemberNotClass, v != nullptr ? v->name_length : 0, v != nullptr ? v->name : "",
                       name_arg(s), s.name);
    refused = true;
  }
  if (refused) return fail(d, kStatusAfterError);
  for (std::int32_t i = 0; i < p.class_count; ++i) d->classes[p.classes[i]].missing_skip = 1;
  if (s.weight_given && s.weight_count > 0) {
    p.continuous_count = s.weight_count;
    p.continuous = alloc_array<std::int32_t>(s.weight_count);
    if (!map_continuous(d, data_set, s, s.weights, s.weight_count, p.continuous)) return 1;
  }
  p.member_maps = alloc_array<std::int32_t*>(s.variable_count);
  return 0;
}

int build_collection(DesignDescription* d, void* data_set, ConstructedEffect& p, const EffectStatementRequest& s) {
  p.name = const_cast<char*>(s.name);
  p.name_length = s.name_length;
  std::vector<std::int32_t> classes, others;
  for (std::int32_t i = 0; i < s.variable_count; ++i) {
    const std::int32_t k = find_class_variable(d, static_cast<std::uint32_t>(s.variables[i]));
    if (k >= 0) classes.push_back(k);
    else others.push_back(s.variables[i]);
  }
  p.class_count = static_cast<std::int32_t>(classes.size());
  p.classes = alloc_array<std::int32_t>(p.class_count);
  if (p.class_count > 0) std::memcpy(p.classes, classes.data(), classes.size() * sizeof(std::int32_t));
  p.continuous_count = static_cast<std::int32_t>(others.size());
  p.continuous = alloc_array<std::int32_t>(p.continuous_count);
  if (p.continuous_count > 0 && !map_continuous(d, data_set, s, others.data(), p.continuous_count, p.continuous)) {
    return 1;
  }
  return 0;
}

int build_lag(DesignDescription* d, void* data_set, ConstructedEffect& p, const EffectStatementRequest& s) {
  p.name = const_cast<char*>(s.name);
  p.name_length = s.name_length;
  auto* lag = alloc_array<LagSettings>(1);
  p.lag = lag;
  lag->nlag = s.nlag > 0 ? s.nlag : 1;
  lag->within_count = s.within_count;
  lag->designrole = -1;
  lag->lag_source = -1;
  if (s.period <= 0) {
    host_issue_message(kEffectCatalog, msg::kLagWithoutPeriod, name_arg(s), s.name);
    return fail(d, kStatusAfterError);
  }
  if (s.within_count <= 0) {
    host_issue_message(kEffectCatalog, msg::kLagWithoutWithin, name_arg(s), s.name);
    return fail(d, kStatusAfterError);
  }
  bool added = false;
  lag->period = add_class_variable(data_set, d, s.period, &added);
  if (added) d->classes[lag->period].coding_kind = 2;
  lag->within = alloc_array<std::int32_t>(s.within_count);
  for (std::int32_t i = 0; i < s.within_count; ++i) {
    lag->within[i] = add_class_variable(data_set, d, s.within[i], &added);
    if (added) d->classes[lag->within[i]].coding_kind = 2;
  }
  if (s.within_count >= 2 || s.design_role > 0) {
    lag->grouped = 1;
    d->lag_groups[d->lag_group_count++] = lag;
  }
  lag->lagged = find_class_variable(d, static_cast<std::uint32_t>(s.variables[0]));
  if (lag->lagged < 0) {
    const VariableDescriptor* v = descriptor_of(data_set, s.variables[0]);
    host_issue_message(kEffectCatalog, msg::kLaggedNotClass, v != nullptr ? v->name_length : 0, v != nullptr ? v->name : "",
                       name_arg(s), s.name);
    return fail(d, kStatusAfterError);
  }
  if (s.design_role > 0) {
    std::int32_t role = 0;
    if (!map_continuous(d, data_set, s, &s.design_role, 1, &role)) return 1;
    lag->designrole = role;
    lag->designrole_zero = alloc_array<LagGrouping>(1);
  }
  lag->show_levels = s.show_levels;
  p.class_count = 1;
  p.classes = alloc_array<std::int32_t>(1);
  p.classes[0] = lag->lagged;
  return 0;
}

// The DETAILS delimiter of a statement's first piece. A delimiter that is not one character is
// replaced with a warning, which leaves the step with the status of a warning.
void read_delimiter(DesignDescription* d, ConstructedEffect& p, const EffectStatementRequest& s) {
  p.delimiter = ' ';
  if (!s.details || !s.delimiter_given || s.delimiter == nullptr) return;
  const std::size_t length = std::strlen(s.delimiter);
  if (length == 0) {
    host_issue_message(kEffectCatalog, msg::kEmptyConstructedDelimiter, p.name_length, p.name, 1, " ");
    raise_severity(d, kStatusWarning);
    return;
  }
  if (length >= 2) {
    host_issue_message(kEffectCatalog, msg::kLongConstructedDelimiter, p.name_length, p.name);
    raise_severity(d, kStatusWarning);
  }
  p.delimiter = s.delimiter[0];
}

// Pass 2 for one statement from pieces[f]: the number of pieces made, or -1 after an error.
std::int32_t build_statement(DesignDescription* d, void* data_set, std::int32_t f, EffectStatementRequest* s) {
  ConstructedEffect& p = d->pieces[f];
  p.kind = s->kind;
  p.first_piece = 1;
  p.piece_total = 0;
  p.details = s->details;
  p.group_first = f;
  std::int32_t made = 1;
  int result = 0;
  switch (s->kind) {
    case kMultimember:
      result = build_multimember(d, data_set, p, *s);
      break;
    case kCollection:
      result = build_collection(d, data_set, p, *s);
      break;
    case kSpline: {
      p.continuous_count = s->variable_count;
      p.continuous = alloc_array<std::int32_t>(s->variable_count);
      if (!map_continuous(d, data_set, *s, s->variables, s->variable_count, p.continuous)) return -1;
      p.spline = alloc_array<SplineSettings>(1);
      result = check_spline_options(d, p.spline, s->variable_count, s);
      if (result != 0) return -1;
      p.statement_variable_count = s->variable_count;
      made = make_spline_pieces(d, f, *s);
      break;
    }
    case kPolynomial: {
      if (has_class_variable(d, s->variable_count, s->variables) != 0) {
        host_issue_message(kEffectCatalog, msg::kPolynomialClassVariable, name_arg(*s), s->name);
        fail(d, kStatusAfterError);
        return -1;
      }
      std::vector<std::int32_t> members(static_cast<std::size_t>(s->variable_count));
      if (!map_continuous(d, data_set, *s, s->variables, s->variable_count, members.data())) return -1;
      made = make_polynomial_pieces(d, f, *s, members.data(), s->variable_count);
      break;
    }
    case kLag:
      result = build_lag(d, data_set, p, *s);
      break;
    default:
      p.name = const_cast<char*>(s->name);
      p.name_length = s->name_length;
      break;
  }
  if (result != 0) return -1;
  if (made > 0) {
    read_delimiter(d, p, *s);
    p.piece_total = made;
    if (made >= 2 || s->kind == kPolynomial) {
      p.statement_name = copy_name(s->name, s->name_length);
    } else {
      p.statement_name = p.name;
    }
    p.statement_name_length = s->name_length;
  }
  return made;
}

// The moment sums of standardized polynomials, over every continuous member of every piece.
void build_moment_sums(DesignDescription* d) {
  bool wanted[2] = {false, false};
  for (std::int32_t i = 0; i < d->piece_count; ++i) {
    const PolynomialSettings* s = d->pieces[i].polynomial;
    if (d->pieces[i].kind != kPolynomial || s == nullptr || s->standardize == 0) continue;
    if (s->method == 1) wanted[0] = true;
    if (s->method == 2) wanted[1] = true;
  }
  std::vector<std::uint8_t> used(static_cast<std::size_t>(d->continuous_count), 0);
  for (std::int32_t i = 0; i < d->piece_count; ++i) {
    const ConstructedEffect& p = d->pieces[i];
    for (std::int32_t j = 0; j < p.continuous_count; ++j) used[static_cast<std::size_t>(p.continuous[j])] = 1;
  }
  for (int k = 0; k < 2; ++k) {
    if (!wanted[k]) continue;
    auto* m = alloc_array<MomentSums>(1);
    m->sums = alloc_array<double>(d->continuous_count);
    m->sums_of_squares = alloc_array<double>(d->continuous_count);
    m->used = alloc_array<std::int32_t>(d->continuous_count);
    for (std::int32_t v = 0; v < d->continuous_count; ++v) {
      if (used[static_cast<std::size_t>(v)] != 0) m->used[m->used_count++] = v;
    }
    d->moments[k] = m;
  }
}

}  // namespace

int build_constructed_effects(DesignDescription* design, void* data_set, const EffectStatementRequest* requests,
                              std::int32_t count) {
  DesignDescription& d = *design;
  if (d.pieces_built != 0) return 0;
  // The walks deduplicate variable lists and rewrite spline lists: they work on copies.
  std::vector<EffectStatementRequest> statements(requests, requests + (count > 0 ? count : 0));
  std::vector<std::vector<std::int32_t>> variables(statements.size());
  for (std::size_t k = 0; k < statements.size(); ++k) {
    EffectStatementRequest& s = statements[k];
    variables[k].assign(s.variables, s.variables + (s.variable_count > 0 ? s.variable_count : 0));
    s.variables = variables[k].data();
  }
  std::int64_t reserved = 0;
  std::int32_t lag_groups = 0;
  StepRoom room{step_memory_bytes(), 0};
  if (data_set == nullptr || host_data_set_attribute(data_set, kAttributeObservations, &room.records) < 0) {
    room.records = 0;
  }
  for (EffectStatementRequest& s : statements) {
    const std::int64_t r = reserve_pieces(&d, &s, &lag_groups, room);
    if (r < 0) return 1;
    reserved += r;
  }
  if (reserved > std::numeric_limits<std::int32_t>::max() / 2) end_step(kOutOfMemory);
  d.effect_statement_count = count;
  d.effect_statement_table = alloc_array<std::int32_t>(2LL * count);
  d.piece_count = static_cast<std::int32_t>(reserved);
  d.pieces = alloc_array<ConstructedEffect>(reserved);
  d.lag_groups = alloc_array<LagSettings*>(lag_groups);
  d.lag_group_count = 0;
  std::int32_t f = 0;
  for (std::int32_t k = 0; k < count; ++k) {
    const std::int32_t made = build_statement(&d, data_set, f, &statements[static_cast<std::size_t>(k)]);
    if (made < 0) return 1;
    d.effect_statement_table[2 * k] = f;
    d.effect_statement_table[2 * k + 1] = made;
    f += made;
  }
  build_moment_sums(&d);
  d.pieces_built = 1;
  return 0;
}
