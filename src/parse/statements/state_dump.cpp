// format_statement_state_json: one JSON object with the options, counts and every
// statement record, in reading order. Missing numbers are written as null.
#include "parse/statements/state_dump.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "design/design_description.h"
#include "state/step_options.h"
#include "state/group_work.h"
#include "parse/effects/parse_services.h"
#include "parse/effects/parsed_effect.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/dataset.h"

namespace {

// A small writer: members separated by commas, nesting by explicit open/close.
class JsonWriter {
 public:
  void open(const char* key, char bracket) {
    prefix(key);
    out_ += bracket;
    // The flag is reset so that the first member inside the bracket gets no comma.
    first_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    // A closed object or array is itself a member of the one around it, so whatever follows needs
    // a comma. That is why a single flag serves any depth of nesting: after {"a":1,"b":[] the next
    // key starts with a comma, even though the array was empty.
    first_ = false;
  }
  void number(const char* key, double v) {
    prefix(key);
    // JSON has no notation for NaN or infinity.
    if (std::isnan(v) || std::isinf(v)) {
      out_ += "null";
      return;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", v);
    // Fifteen digits keep common values short, and seventeen are used when the short form does not
    // read back as the same double. 0.1 stays 0.1, while one third becomes 0.33333333333333331.
    // Both forms fit the 32-byte buffer.
    if (std::strtod(buffer, nullptr) != v) std::snprintf(buffer, sizeof buffer, "%.17g", v);
    out_ += buffer;
  }
  // Takes an explicit length because names from the parse need not end in a zero byte. A length of
  // 0 writes an empty string.
  void text(const char* key, const char* t, std::int64_t length) {
    prefix(key);
    out_ += '"';
    for (std::int64_t i = 0; i < length; ++i) {
      // Without the unsigned type, bytes from 0x80 up could be negative and fall into the control
      // character branch. As it is they are copied unchanged, so the output has the encoding of
      // the input.
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out_ += buffer;
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
  }
  void null(const char* key) {
    prefix(key);
    out_ += "null";
  }
  // The reference is valid only as long as the writer lives.
  const std::string& result() const { return out_; }

 private:
  // Runs before each value and each opening bracket. A null key means an array element or the
  // outermost object, so just the comma is handled.
  void prefix(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    if (key != nullptr) {
      out_ += '"';
      // Keys are written without escaping, so they must be plain literals with no quotes or
      // backslashes.
      out_ += key;
      out_ += "\":";
    }
  }
  std::string out_;
  bool first_ = true;
};

void write_effect(JsonWriter& w, const char* key, const ParsedEffect* e) {
  // An absent effect becomes null, while an effect that has no name becomes a string.
  if (e == nullptr) {
    w.null(key);
  } else {
    w.text(key, e->name != nullptr ? e->name : "", e->name_length);
  }
}

void write_effects(JsonWriter& w, const char* key, ParsedEffect* const* effects, std::int32_t count) {
  w.open(key, '[');
  // A null array gives [] even if the count is positive.
  for (std::int32_t i = 0; i < count && effects != nullptr; ++i) write_effect(w, nullptr, effects[i]);
  w.close(']');
}

// Values go through double, which holds each 32-bit integer exactly, so integer lists and
// coefficient lists can share this function.
template <typename T>
void write_numbers(JsonWriter& w, const char* key, const T* values, std::int32_t count) {
  w.open(key, '[');
  for (std::int32_t i = 0; i < count && values != nullptr; ++i) w.number(nullptr, static_cast<double>(values[i]));
  w.close(']');
}

void write_variable_names(JsonWriter& w, const char* key, const StepOptions& options, const std::int32_t* numbers,
                          std::int32_t count) {
  w.open(key, '[');
  for (std::int32_t i = 0; i < count && numbers != nullptr; ++i) {
    const char* name = "";
    std::int32_t length = 0, type = 0;
    // The result of the lookup is not tested. If it fails and leaves name and length alone, an
    // empty string is written and the later names keep their positions in the list.
    parse_services().variable_info(options.input_data_set, numbers[i], &name, &length, &type);
    w.text(nullptr, name, length);
  }
  w.close(']');
}

void write_options(JsonWriter& w, const StepOptions& options, const GroupWork& work) {
  w.open("options", '{');
  // Options kept in StepOptions and in GroupWork are mixed in one object, in the order listed
  // here. Values that stand for an absent option appear as stored: 2147483647 for NOCLPRINT and -1
  // for TRUNCATE.
  for (auto [key, value] : std::initializer_list<std::pair<const char*, double>>{
           {"method", code_of(options.method)}, {"order", options.order}, {"ic", options.ic}, {"namelen", options.namelen},
           {"noclprint", options.noclprint}, {"maxclprint", options.maxclprint}, {"singular", options.singular},
           {"singchol", options.singchol}, {"singres", options.singres}, {"em_maxiter", options.em_maxiter}, {"em_xconv", options.em_xconv},
           {"em_fconv", options.em_fconv}, {"em_absfconv", options.em_absfconv}, {"em_absxconv", options.em_absxconv},
           {"truncate", options.truncate}, {"noprint", options.noprint}, {"noinfo", options.noinfo}, {"noitprint", options.noitprint},
           {"itdetails", options.itdetails}, {"nlprint", options.nlprint}, {"nofit", options.nofit}, {"noprofile", work.noprofile},
           {"noiter", options.noiter}, {"nobound", options.nobound}, {"ranks", options.ranks}, {"dud", work.dud},
           {"blup", options.blup}, {"blup_method", code_of(options.blup_method)}, {"blup_maxiter", options.blup_maxiter},
           {"blup_itprint", options.blup_itprint}, {"blup_tol", options.blup_tol}, {"technique", work.technique},
           {"noint", options.noint}, {"alpha", options.alpha}, {"model_cl", options.model_cl}, {"zeta", options.zeta}, {"ddfm", code_of(options.ddfm)},
           {"model_kind", code_of(work.model_kind)}, {"nofullz", options.nofullz}, {"residual_scale", work.residual_scale},
           {"default_reference", options.default_reference}})
    w.number(key, value);
  w.close('}');
}

void write_random(JsonWriter& w, const StepOptions& options) {
  w.open("random", '[');
  for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
    const RandomStatement& r = options.random_statements[i];
    w.open(nullptr, '{');
    write_effects(w, "effects", r.effects, r.effect_count);
    // This is the offset in the joined list of RANDOM effects, not a position within the
    // statement.
    w.number("first_effect", r.first_effect);
    w.number("type", r.type);
    w.number("band", r.band);
    write_effect(w, "subject", r.subject);
    w.number("subject_index", r.subject_index);
    write_effect(w, "group", r.group);
    w.number("group_index", r.group_index);
    w.number("solution", r.solution);
    w.number("cl", r.cl);
    w.number("alpha", r.alpha);
    w.close('}');
  }
  w.close(']');
}

void write_repeated(JsonWriter& w, const StepOptions& options) {
  const RepeatedStatement* r = options.repeated_statement;
  if (r == nullptr) {
    w.null("repeated");
    return;
  }
  w.open("repeated", '{');
  write_effects(w, "effects", r->effects, r->effect_count);
  w.number("type", r->type);
  w.number("band", r->band);
  write_effect(w, "subject", r->subject);
  w.number("subject_index", r->subject_index);
  write_effect(w, "group", r->group);
  w.number("group_index", r->group_index);
  // The names must follow the numeric order of RepeatedTable, because t picks both the name and
  // the subject list. Reordering that enumeration without changing this line would label the lists
  // wrongly.
  static constexpr const char* kTables[kRepeatedTableCount] = {"r", "rc", "rci", "rcorr", "ri"};
  for (int t = 0; t < kRepeatedTableCount; ++t) {
    const std::int32_t* list = r->subject_lists[t];
    if (list == nullptr) {
      w.null(kTables[t]);
    } else {
      // The first entry is the count and is skipped. Subjects are written as stored, counted from
      // 0: RC=3,1 is kept as [2, 0, 2] and comes out as [0,2].
      write_numbers(w, kTables[t], list + 1, list[0]);
    }
  }
  w.close('}');
}

// Effect names of a RANDOM, REPEATED, SUBJECT= or GROUP= design, null when absent.
void write_design(JsonWriter& w, const char* key, const DesignDescription* d) {
  if (d == nullptr) {
    w.null(key);
    return;
  }
  w.open(key, '[');
  for (std::int32_t i = 0; i < d->effect_count; ++i) {
    const char* name = d->effects[i].name;
    // Names in a design end in a zero byte, unlike those of parsed effects, which carry a length.
    w.text(nullptr, name, static_cast<std::int64_t>(std::strlen(name)));
  }
  w.close(']');
}

// Position of an effect record in its design, -1 when there is none.
std::int32_t record_index(const DesignDescription* d, const ModelEffect* e) {
  // The subtraction is defined only if the record lies in this design's own effects array, so each
  // record has to be paired with the design it was taken from.
  return d != nullptr && e != nullptr ? static_cast<std::int32_t>(e - d->effects) : -1;
}

// Pointers from statements to design records are written as positions, which can be compared
// between runs where addresses could not. In random_records, entry i belongs to RANDOM statement
// i.
void write_designs(JsonWriter& w, const StepOptions& options) {
  w.open("designs", '{');
  write_design(w, "random", options.random_design);
  write_design(w, "repeated", options.repeated_design);
  write_design(w, "subject", options.subject_design);
  write_design(w, "group", options.group_design);
  w.open("random_records", '[');
  for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
    const RandomStatement& r = options.random_statements[i];
    w.open(nullptr, '{');
    w.number("first", record_index(options.random_design, r.first_effect_record));
    w.number("subject", record_index(options.subject_design, r.subject_effect));
    w.number("group", record_index(options.group_design, r.group_effect));
    w.close('}');
  }
  w.close(']');
  if (options.repeated_statement != nullptr) {
    const RepeatedStatement& r = *options.repeated_statement;
    w.open("repeated_record", '{');
    w.number("effect", record_index(options.repeated_design, r.effect_record));
    w.number("subject", record_index(options.subject_design, r.subject_effect));
    w.number("group", record_index(options.group_design, r.group_effect));
    w.close('}');
  } else {
    w.null("repeated_record");
  }
  w.number("subject_count", options.subject_count);
  w.number("group_count", options.group_count);
  w.close('}');
}

// Serves both CONTRAST and ESTIMATE statements; a null list gives an empty array.
void write_estimates(JsonWriter& w, const char* key, const EstimateStatementList* list) {
  w.open(key, '[');
  for (std::int32_t i = 0; list != nullptr && i < list->count; ++i) {
    const EstimateStatement& e = list->statements[i];
    w.open(nullptr, '{');
    w.number("active", e.active);
    // Kind 'c' has a single label for the statement. Other kinds have one label per row and
    // possibly one divisor per row, and a null divisor array is written as [].
    if (e.kind == 'c') {
      w.text("label", e.label != nullptr ? e.label : "", e.label_length);
    } else {
      w.open("labels", '[');
      for (std::int32_t j = 0; j < e.row_count; ++j) w.text(nullptr, e.labels[j], e.label_lengths[j]);
      w.close(']');
      write_numbers(w, "divisors", e.divisors, e.divisors != nullptr ? e.row_count : 0);
    }
    write_effects(w, "fixed_effects", e.fixed_effects, e.fixed_effect_count);
    // Group ends are running totals, so the last one is the number of coefficients. Ends of 2 and
    // 5 mean five coefficients, the first two in group 0 and the other three in group 1. With no
    // groups there is no last entry to read, hence the test.
    write_numbers(w, "fixed_coefficients", e.fixed_coefficients,
                  e.fixed_group_count > 0 ? e.fixed_group_ends[e.fixed_group_count - 1] : 0);
    write_numbers(w, "fixed_group_ends", e.fixed_group_ends, e.fixed_group_count);
    write_numbers(w, "fixed_row_ends", e.fixed_row_ends, e.fixed_row_count);
    write_effects(w, "random_effects", e.random_effects, e.random_effect_count);
    write_numbers(w, "random_row_ends", e.random_row_ends, e.random_row_count);
    w.number("e", e.e);
    w.number("cl", e.cl);
    w.number("chisq", e.chisq);
    w.number("alpha", e.alpha);
    w.number("df", e.df);
    w.number("singular", e.singular);
    w.close('}');
  }
  w.close(']');
}

void write_lsmeans(JsonWriter& w, const StepOptions& options) {
  w.open("lsmeans", '[');
  // The number of statements comes from the summary record, as the loop takes no count from the
  // LSMEANS list itself.
  for (std::int32_t i = 0; options.lsmeans != nullptr && i < options.summary->lsmeans_statements; ++i) {
    const LsmeansStatement& l = options.lsmeans->entries[i];
    w.open(nullptr, '{');
    write_effects(w, "effects", l.effects, l.effect_count);
    write_effects(w, "slice", l.slice_effects, l.slice_count);
    w.number("diff", l.diff);
    w.number("diff_kind", static_cast<std::int32_t>(l.diff_kind));
    w.number("cl", l.cl);
    w.number("alpha", l.alpha);
    w.number("df", l.df);
    w.number("singular", l.singular);
    w.close('}');
  }
  w.close(']');
}

void write_tests(JsonWriter& w, const StepOptions& options) {
  w.open("tests", '[');
  for (std::int32_t i = 0; i < options.test_statement_count; ++i) {
    const TestStatement& t = options.tests[i];
    w.open(nullptr, '{');
    // There is one matched entry per effect of the TEST statement; a null array is written as [].
    write_numbers(w, "matched", t.matched, t.matched != nullptr ? t.effect_count : 0);
    w.number("show_coefficients", t.show_coefficients);
    w.number("chisq", t.chisq);
    w.number("df", t.df);
    w.close('}');
  }
  w.close(']');
}

void write_parms(JsonWriter& w, const StepOptions& options) {
  if (options.parms == nullptr) {
    w.null("parms");
    return;
  }
  w.open("parms", '{');
  write_numbers(w, "values", options.parms->values, options.parms->value_count);
  write_numbers(w, "group_ends", options.parms->group_ends, options.parms->group_count);
  w.number("parameter_count", options.parms->parameter_count);
  w.number("held_count", options.parms->held_count);
  // held_count is written above as stored, while here a value of zero or less gives an empty list.
  write_numbers(w, "held", options.parms->held, options.parms->held_count > 0 ? options.parms->held_count : 0);
  write_numbers(w, "lowerb", options.lowerb_values, options.lowerb_count);
  write_numbers(w, "upperb", options.upperb_values, options.upperb_count);
  if (options.parms->data_set == nullptr) {
    w.null("parmsdata");
  } else {
    // data_set is an untyped pointer, so whoever sets it must store a DataSetRequest there.
    const auto* request = static_cast<const DataSetRequest*>(options.parms->data_set);
    w.open("parmsdata", '{');
    // The search is bounded by the field size because a name that fills the field has no closing
    // zero byte.
    w.text("member", request->member, static_cast<std::int64_t>(strnlen(request->member, sizeof request->member)));
    // Tells whether parms_data is set, so a data set that was named but has no open handle shows
    // as 0.
    w.number("opened", options.parms->parms_data != nullptr ? 1 : 0);
    w.close('}');
  }
  w.close('}');
}

void write_output(JsonWriter& w, const StepOptions& options) {
  const OutputRequest* r = options.output_request;
  if (r == nullptr) {
    w.null("output");
    return;
  }
  w.open("output", '{');
  w.number("input_variable_count", options.input_variable_count);
  w.number("allstats", r->allstats);
  w.number("alpha", r->alpha);
  w.open("statistics", '[');
  // Indexed directly by the node's kind, which must lie between 0 and 8. A new kind needs its name
  // added at the matching position.
  static constexpr const char* kKinds[] = {"", "PRED", "STD", "RESID", "LCL", "UCL", "STUDENT", "PEARSON", "VAR"};
  for (const OutputStatNode* n = r->first; n != nullptr; n = n->next) {
    w.open(nullptr, '{');
    w.text("kind", kKinds[n->kind], static_cast<std::int64_t>(std::char_traits<char>::length(kKinds[n->kind])));
    // The lengths 4 and 6 are those of the two literals and must change with them.
    w.text("variant", n->variant ? "BLUP" : "NOBLUP", n->variant ? 4 : 6);
    w.number("index", n->index);
    // A statistic without a variable name is still listed, with a null name.
    if (n->name != nullptr) {
      w.text("name", n->name->text, n->name->length);
    } else {
      w.null("name");
    }
    w.close('}');
  }
  w.close(']');
  w.close('}');
}

}  // namespace

// Must run after the statement readers, since it goes through options.summary and the records they
// fill; parse_statements calls it last, when the host asks for a dump. Nothing in the options is
// changed.
std::string format_statement_state_json(const StepOptions& options, const GroupWork& work) {
  JsonWriter w;
  w.open(nullptr, '{');
  write_options(w, options, work);
  write_variable_names(w, "responses", options, options.response_variables, options.response_count);
  // copy_variable_numbers stored the BY and ID numbers as unsigned. Reading them back through the
  // signed type of the same width is allowed and restores the original numbers.
  write_variable_names(w, "by", options, reinterpret_cast<const std::int32_t*>(options.by_variables), options.by_count);
  write_variable_names(w, "id", options, reinterpret_cast<const std::int32_t*>(options.id_variables), options.id_count);
  if (options.weight_given) {
    // The single variable number is passed as an array of one, so weight is a list when given and
    // null when not.
    write_variable_names(w, "weight", options, &options.weight_variable, 1);
  } else {
    w.null("weight");
  }
  const StatementNode* model = find_statement(static_cast<const StatementNode*>(options.summary->first_statement), "MODEL", 0);
  const int effects = statement_names::model::kSlotEffects;
  write_effects(w, "model_effects",
                list_count(model, effects) > 0 ? static_cast<ParsedEffect* const*>(model->options[effects].items) : nullptr,
                list_count(model, effects));
  const StatementNode* procedure = static_cast<const StatementNode*>(options.summary->first_statement);
  using statement_names::proc::kSlotClass, statement_names::proc::kSlotContinuousVariables;
  // The CLASS and continuous variable numbers are read from the procedure statement's node, so the
  // parse tree must still be alive at this point.
  write_variable_names(w, "class", options, list_ints(procedure, kSlotClass), list_count(procedure, kSlotClass));
  write_variable_names(w, "continuous", options, list_ints(procedure, kSlotContinuousVariables),
                       list_count(procedure, kSlotContinuousVariables));
  write_numbers(w, "ddf", options.ddf_values, options.ddf_count);
  write_random(w, options);
  write_repeated(w, options);
  write_designs(w, options);
  write_estimates(w, "contrasts", options.contrasts);
  write_estimates(w, "estimates", options.estimates);
  write_lsmeans(w, options);
  write_tests(w, options);
  write_parms(w, options);
  write_output(w, options);
  if (options.performance != nullptr) {
    w.open("performance", '{');
    w.number("details", options.performance->details);
    w.number("threadlevelize", options.performance->thread_levelize);
    w.number("levelizeonly", options.performance->levelize_only);
    w.close('}');
  } else {
    w.null("performance");
  }
  w.close('}');
  // The writer is local, so the text is copied out through the reference before it goes away.
  return w.result();
}
