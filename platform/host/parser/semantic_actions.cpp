// Semantic actions of the statement grammar (kinds 1-11, 16-22, 25, 26, 29-33, 36, 39).
// Every slot an action names is checked against the statement's slot count; every value
// under a range action is checked before it is stored. Errors set the parse status 2000.
#include "semantic_actions.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "variable_lists.h"

namespace qor::host {
namespace {

using namespace qor::abi;

// Builds the statement nodes while the parser works. Grammar actions come in through run() and
// shifted tokens through on_shift(). Many actions store nothing themselves but set a pending
// field, such as value_slot_ or item_phase_, which a later token uses up, so the order of actions
// and tokens is essential. Results go into the option slots of node_, in arena memory, and
// outcome_.slot_contents records what kind of content a slot holds. A failing step returns false,
// usually after report() has issued a message.
constexpr int kParseFailed = 2000;
// Limits both the length of one TO range and the total length of the list it is added to.
constexpr long kMaxListValues = 1000000;

std::string number_text(double v) {
  if (std::isnan(v)) return ".";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A missing value counts as numeric, so NaN can reach the code behind this test; the isnan checks
// further down deal with it.
bool is_numeric_token(int symbol) {
  return symbol == kTokInteger || symbol == kTokNumber || symbol == kTokDate || symbol == kTokTime ||
         symbol == kTokDateTime || symbol == kTokMissing;
}

bool is_text_token(int symbol) {
  return symbol == kTokName || symbol == kTokQuoted || symbol == kTokNameLiteral ||
         symbol == kTokCompound || symbol == kTokFormat;
}

}  // namespace

SemanticActions::SemanticActions(ParseContext& context, ParserHost& host, ParseArena& arena,
                                 TokenStream& stream, ParseOutcome& outcome, bool trace)
    : ctx_(context), host_(host), arena_(arena), stream_(stream), outcome_(outcome), trace_(trace) {
  // If the context already holds statements, new nodes are chained after the last one, and the
  // first counts as the procedure statement, so a further action 1 is refused.
  for (StatementNode* n = ctx_.first_statement; n; n = n->next) tail_ = n;
  procedure_ = ctx_.first_statement;
}

void SemanticActions::report(ParserMessage id, const std::vector<std::string>& args) {
  host_.issue_message(static_cast<int>(id), args);
  // An earlier nonzero status is kept. Reporting does not stop anything by itself; the caller must
  // also return false.
  if (ctx_.parse_status == 0) ctx_.parse_status = kParseFailed;
}

// Drops whatever still waits for a token, so nothing carries over into the next statement. lists_
// is left alone: an action that reaches the same slot later continues its list.
void SemanticActions::reset_pending() {
  negate_ = false;
  range_ = {};
  list_range_ = {};
  value_slot_ = -1;
  append_slot_ = -1;
  collecting_names_ = false;
  names_.clear();
  data_set_name_pending_ = false;
  name_value_pending_ = false;
  last_value_free_ = false;
  item_phase_ = 0;
  by_active_ = false;
  current_list_ = nullptr;
}

void SemanticActions::begin_statement(const std::string& keyword) {
  statement_ = keyword;
  option_.clear();
  // Until action 2 or 3 selects a node, slot() returns null.
  node_ = nullptr;
  reset_pending();
}

OptionSlot* SemanticActions::slot(int index) {
  if (!node_) return nullptr;
  // Slot indexes come from the action arguments, so they are checked here before the options array
  // is touched.
  if (index < 0 || index >= node_->slot_count) {
    report(ParserMessage::kSlotOutOfRange,
           {statement_, std::to_string(node_->slot_count), std::to_string(index)});
    return nullptr;
  }
  return &node_->options[index];
}

OptionSlot* SemanticActions::open_list(int index, int kind) {
  OptionSlot* s = slot(index);
  if (!s) return nullptr;
  // The first opening fixes the kind and empties the slot. Later calls keep both kind and
  // contents: a slot opened as kind 4 stays 4 even when asked for as 5.
  if (!lists_.count(s)) {
    lists_[s] = ListState{kind, 0, nullptr};
    outcome_.slot_contents[s] = kind;
    s->given = 1;
    s->count = 0;
    s->items = nullptr;
  }
  return s;
}

// Makes room for one more item. The size must be the same on each call for a slot, as the old
// items are copied by it: 4 for integers, 8 for doubles and text pointers.
void SemanticActions::grow(OptionSlot* s, size_t size) {
  ListState& l = lists_[s];
  if (s->count < l.capacity) return;
  int capacity = l.capacity ? 2 * l.capacity : 8;
  // With capacity 0 and 8 items already present, the first size of 8 would leave no room, so 16 is
  // used.
  if (capacity <= s->count) capacity = 2 * s->count;  // the list also grew elsewhere
  void* items = arena_.allocate(size * static_cast<size_t>(capacity));
  if (s->items) std::memcpy(items, s->items, size * static_cast<size_t>(s->count));
  s->items = items;
  l.capacity = capacity;
}

void SemanticActions::append_int(OptionSlot* s, int32_t v) {
  // Growing comes first because it may replace s->items.
  grow(s, 4);
  static_cast<int32_t*>(s->items)[s->count++] = v;
}

void SemanticActions::append_double(OptionSlot* s, double v) {
  grow(s, 8);
  static_cast<double*>(s->items)[s->count++] = v;
}

void SemanticActions::append_text(OptionSlot* s, const std::string& text) {
  grow(s, 8);
  static_cast<char**>(s->items)[s->count++] = arena_.copy_text(text);
}

// Name lists are chains of blocks; each block here holds one item.
void SemanticActions::append_name(OptionSlot* s, const std::string& text) {
  // The length is stored in one byte ahead of the characters, so longer names are cut to 255.
  size_t n = text.size() > 255 ? 255 : text.size();
  auto* block = static_cast<NameListBlock*>(arena_.allocate(offsetof(NameListBlock, items) + n + 2));
  // The count before the increment is the index of the single item in this block.
  block->last_index = s->count;
  block->items[0] = static_cast<uint8_t>(n);
  std::memcpy(block->items + 1, text.data(), n);
  ListState& l = lists_[s];
  if (l.tail) l.tail->next = block;
  else s->items = block;
  l.tail = block;
  ++s->count;
}

bool SemanticActions::check_range(const Range& r, double v) {
  // Without an active range even a missing value passes; with one, a missing value is refused.
  if (!r.active) return true;
  bool ok = !std::isnan(v) && v >= r.lo && (!r.has_hi || v <= r.hi);
  if (ok) return true;
  std::string bound = r.open             ? "strictly between " + number_text(r.lo) + " and " + number_text(r.hi)
                      : !r.has_hi        ? "at least " + number_text(r.lo)
                      : r.lo == r.hi     ? number_text(r.lo)
                                         : "between " + number_text(r.lo) + " and " + number_text(r.hi);
  report(ParserMessage::kOutOfRange, {number_text(v), option_, statement_, bound});
  return false;
}

bool SemanticActions::store_value(const Value& v) {
  OptionSlot* s = slot(value_slot_);
  // Cleared before the slot is tested, so the request serves one token whether or not storing
  // succeeds.
  value_slot_ = -1;
  if (!s) return false;
  s->given = 1;
  if (value_form_ == 1) {
    // A text token under the numeric form is stored as 0.
    s->value = v.numeric ? v.number : 0;
  } else {
    s->items = arena_.copy_text(v.text);
    outcome_.slot_contents[s] = kSlotText;
  }
  return true;
}

bool SemanticActions::on_shift(const ScannedToken& token, int symbol, const std::string& keyword) {
  if (!keyword.empty()) {
    option_ = keyword;
    last_value_free_ = false;
    return true;
  }
  // Completes the option name for messages, ALPHA to "ALPHA=", without adding a second sign.
  if (symbol == 28 && !option_.empty() && option_.back() != '=') option_ += "=";
  if (!is_numeric_token(symbol) && !is_text_token(symbol)) {
    last_value_free_ = false;
    return true;
  }
  last_value_free_ = false;  // set again below when no action takes this value
  Value v;
  v.numeric = is_numeric_token(symbol);
  v.number = token.value;
  v.text = token.text;
  // "best12." is stored as "best12", while "best12.2" keeps its inner dot.
  if (symbol == kTokFormat && !v.text.empty() && v.text.back() == '.') v.text.pop_back();
  if (v.numeric) {
    // Missing values are not negated, since that would alter the sign bit of the NaN that encodes
    // their kind.
    if (negate_ && !std::isnan(v.number)) v.number = -v.number;
    negate_ = false;
    if (range_.active) {
      // The range is copied and cleared before the check, so it applies to one value. Negation has
      // already been done, so the signed number is what gets tested.
      Range r = range_;
      range_ = {};
      if (!check_range(r, v.number)) return false;
    }
  }
  // From here the first pending request that fits takes the token: list item, variable names, data
  // set name, name value, slot, then append. Changing this order changes where a value ends up
  // when several are pending.
  if (item_phase_ != 0 && v.numeric) {
    (item_phase_ == 1 ? item_start_ : item_phase_ == 2 ? item_end_ : item_step_) = v.number;
    item_phase_ = 0;
    return true;
  }
  if (collecting_names_ && (symbol == kTokName || symbol == kTokNameLiteral)) {
    names_.push_back(v.text);
    return true;
  }
  if (data_set_name_pending_) {
    data_set_name_ = v.text;
    data_set_name_pending_ = false;
    return true;
  }
  if (name_value_pending_) {
    name_value_ = v.text;
    name_value_pending_ = false;
    return true;
  }
  if (value_slot_ >= 0) return store_value(v);
  if (append_slot_ >= 0) {
    OptionSlot* s = open_list(append_slot_, append_kind_ == 1 ? 4 : 5);
    append_slot_ = -1;
    if (!s) return false;
    if (append_kind_ == 1) append_double(s, v.number);
    else append_text(s, v.text);
    return true;
  }
  // Nobody was waiting for the value, so it is kept for an action 7 that runs after the token
  // instead of before it.
  last_value_ = v;
  last_value_free_ = true;
  return true;
}

bool SemanticActions::finish_number_item() {
  if (!current_list_) return true;
  double a = item_start_;
  std::vector<double> values;
  if (!item_has_to_) {
    values.push_back(a);
  } else {
    double b = item_end_;
    std::string text = number_text(a) + " TO " + number_text(b) +
                       (item_has_by_ ? " BY " + number_text(item_step_) : "");
    // Without BY the direction follows the ends: 5 TO 1 counts down as 5, 4, 3, 2, 1.
    double step = item_has_by_ ? item_step_ : (b >= a ? 1.0 : -1.0);
    if (std::isnan(a) || std::isnan(b) || std::isnan(step)) {
      report(ParserMessage::kBadNumberRange, {text, statement_, "a range cannot start or end at a missing value"});
      return false;
    }
    // 1 TO 5 BY -1 gives 4 * -1 < 0 and is refused. With equal ends a nonzero step passes and
    // yields one value.
    if (step == 0 || (b - a) * step < 0) {
      report(ParserMessage::kBadNumberRange, {text, statement_, "the BY step does not lead from the first value to the last"});
      return false;
    }
    // The small addition absorbs rounding: for 0 TO 0.3 BY 0.1 the quotient is just under 3, and
    // without it the last value would be lost. Here it gives 4 values.
    double n = std::floor((b - a) / step + 1e-9) + 1;
    // Tested before the values are built, so a huge range does not use up memory first.
    if (n > kMaxListValues) {
      report(ParserMessage::kListTooLong, {statement_, std::to_string(kMaxListValues)});
      return false;
    }
    // Each value is computed from the start rather than by repeated adding, which would let
    // rounding errors pile up.
    for (long i = 0; i < static_cast<long>(n); ++i) values.push_back(a + static_cast<double>(i) * step);
  }
  for (double v : values) {
    // The range is applied to each expanded value, not just to the ends. Values appended before a
    // failing one remain in the list.
    if (!check_range(list_range_, v)) return false;
    if (lists_[current_list_].kind == 4) {
      append_double(current_list_, v);
    } else if (std::isfinite(v) && std::fabs(v) < 2147483648.0) {
      append_int(current_list_, static_cast<int32_t>(v));
    } else {
      report(ParserMessage::kBadNumberRange, {number_text(v), statement_, "the value is not a 32-bit integer"});
      return false;
    }
  }
  if (current_list_->count > kMaxListValues) {
    report(ParserMessage::kListTooLong, {statement_, std::to_string(kMaxListValues)});
    return false;
  }
  return true;
}

bool SemanticActions::finish_variable_item(int form) {
  collecting_names_ = false;
  // Names are resolved against the data set that bind_data_set() stored as main input, so that
  // binding has to come before variable lists.
  void* ds = ctx_.lookup_data_set;
  if (!ds) {
    report(ParserMessage::kNoDataSet, {});
    return false;
  }
  std::vector<int32_t> numbers;
  VariableListError error;
  if (!expand_variable_item(host_, ds, static_cast<VariableForm>(form), names_, numbers, error)) {
    // When an unknown name is also a word that starts a statement, a separate message says so,
    // which helps when a list has run on into the next statement.
    if (error.id == ParserMessage::kVariableNotFound && error.args.size() == 1 && starts_statement_) {
      std::string word = error.args[0];
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (starts_statement_(word)) {
        report(ParserMessage::kStatementNameAsVariable, {error.args[0], word});
        return false;
      }
    }
    report(error.id, error.args);
    return false;
  }
  names_.clear();
  if (current_list_) {
    for (int32_t v : numbers) append_int(current_list_, v);
    outcome_.slot_contents[current_list_] = 3;  // shown as variables, whatever the list's kind
  }
  if (by_active_) {
    // The numbers can go to the BY list as well as to the current list. Each takes the descending
    // flag in force at this moment.
    for (int32_t v : numbers) outcome_.by_variables.push_back({v, by_descending_});
  }
  return true;
}

bool SemanticActions::bind_data_set(const std::vector<int>& args, bool default_only) {
  if (args.size() < 3) return true;
  OptionSlot* s = slot(args[0]);
  if (!s) return false;
  const int direction = args[1];
  const bool main_input = args[2] == 1;
  void* handle = nullptr;
  if (default_only) {
    // A data set given explicitly wins over the default.
    if (s->given) return true;
    handle = host_.default_data_set(direction);
    // Without a default the slot stays empty: variable lists then fail with their own
    // message, and the step's opening of its input data set reports the rest.
    if (!handle) return true;
  } else {
    // A secondary input (PARMSDATA=) is only named here: the step opens it when it reads the
    // statement, so a data set it cannot open is the step's message, not a parse failure.
    const bool secondary_input = direction == kOpenInput && !main_input;
    handle = host_.open_data_set(data_set_name_, data_set_options_, secondary_input ? kNameSecondaryInput : direction);
    if (!handle) {
      if (host_.open_failure_explained()) {
        if (ctx_.parse_status == 0) ctx_.parse_status = kParseFailed;  // the host said why
      } else {
        report(ParserMessage::kDataSetNotOpened, {data_set_name_});
      }
      return false;
    }
  }
  s->given = 1;
  s->handle = handle;
  outcome_.slot_contents[s] = kSlotDataSet;
  // From now on finish_variable_item() looks names up in this data set.
  if (main_input) ctx_.lookup_data_set = handle;
  return true;
}

bool SemanticActions::run(const SemanticAction& a, const ParserToken& lookahead,
                          const std::string& lookahead_keyword) {
  // Absent arguments read as the fallback, so short argument lists are allowed.
  auto arg = [&](size_t i, int fallback = 0) { return i < a.args.size() ? a.args[i] : fallback; };
  if (trace_) {
    std::string line = "SEM: action " + std::to_string(a.kind) + ":";
    for (size_t i = 0; i < a.args.size(); ++i) line += (i ? "," : "") + std::to_string(a.args[i]);
    line += " at \"" + std::string(lookahead.text ? lookahead.text : "", lookahead.length) + "\"";
    host_.write_log(line);
  }
  switch (a.kind) {
    case 1:  // the procedure statement begins
      if (procedure_) {
        report(ParserMessage::kSecondProcedure, {});
        return false;
      }
      // No node is made yet; the next action 3 creates it and marks it as the procedure statement.
      procedure_starts_ = true;
      return true;
    case 2:  // act on the procedure statement
      if (!procedure_) {
        report(ParserMessage::kNotFirst, {statement_});
        return false;
      }
      // Options that follow go into the procedure's own node rather than into a new one.
      node_ = procedure_;
      ctx_.current_statement = node_;
      return true;
    case 3: {  // new statement node with n slots
      if (!procedure_ && !procedure_starts_) {
        report(ParserMessage::kNotFirst, {statement_});
        return false;
      }
      int n = arg(0);
      // Neither the links, the bits nor the slots are set here, so the code relies on the arena
      // returning zeroed memory.
      auto* node = static_cast<StatementNode*>(arena_.allocate(sizeof(StatementNode)));
      node->options = static_cast<OptionSlot*>(arena_.allocate(sizeof(OptionSlot) * static_cast<size_t>(n)));
      node->slot_count = n;
      // The keyword is still the look-ahead token at this point. It is cut to leave a byte for the
      // terminator.
      std::string kw = lookahead_keyword.substr(0, kStatementKeywordBytes - 1);
      std::memcpy(node->keyword, kw.data(), kw.size());
      if (tail_) tail_->next = node;
      else ctx_.first_statement = node;
      tail_ = node;
      if (procedure_starts_) {
        procedure_ = node;
        procedure_starts_ = false;
      }
      node_ = node;
      ctx_.current_statement = node;
      return true;
    }
    case 4:  // end of the statement
      reset_pending();
      return true;
    case 5: {  // option bit
      int b = arg(0);
      if (!node_ || b < 0 || b >= kStatementBitBytes * 8) {
        report(ParserMessage::kBitOutOfRange, {statement_, std::to_string(b), std::to_string(kStatementBitBytes * 8)});
        return false;
      }
      // Bits are numbered from the high end of each byte: option 10 sets 0x20 in byte 1.
      node_->bits[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
      return true;
    }
    case 6:  // the next value into a slot
      // Checking now reports a bad index at the action, before a token is consumed.
      if (!slot(arg(0))) return false;
      value_slot_ = arg(0);
      value_form_ = arg(1, 1) == 1 ? 1 : 5;
      return true;
    case 7: {  // append a value (the one just read, else the next) to a list
      // The grammar may run this action before or after the value. If the value has already been
      // shifted it is appended at once, else the request waits in append_slot_.
      if (last_value_free_) {
        OptionSlot* s = open_list(arg(0), arg(1) == 1 ? 4 : 5);
        if (!s) return false;
        last_value_free_ = false;
        if (arg(1) == 1) append_double(s, last_value_.number);
        else append_text(s, last_value_.text);
        return true;
      }
      if (!slot(arg(0))) return false;
      append_slot_ = arg(0);
      append_kind_ = arg(1);
      return true;
    }
    case 8: {  // open (or continue) a list
      OptionSlot* s = open_list(arg(0), arg(1));
      if (!s) return false;
      current_list_ = s;
      // A range set for an earlier list must not apply to this one.
      list_range_ = {};
      if (arg(1) == 15) ctx_.effect_slot = static_cast<int16_t>(arg(0));
      return true;
    }
    case 9:
      collecting_names_ = true;
      names_.clear();
      return true;
    case 10:
      return finish_variable_item(arg(0));
    case 11:
      data_set_name_pending_ = true;
      data_set_name_.clear();
      // Clears options left from a previous data set. The order is action 11, the name, action 36
      // if there are options, then 17 to open it.
      data_set_options_.clear();
      return true;
    case 17:
    case 18:
      return bind_data_set(a.args, a.kind == 18);
    case 19:
      switch (arg(0)) {
        case 1:
          item_phase_ = 1;
          item_has_to_ = item_has_by_ = false;
          // Moved to the list because on_shift() would otherwise check just the next number and
          // then forget the range.
          if (range_.active) {
            list_range_ = range_;
            range_ = {};
          }
          return true;
        case 2: item_phase_ = 2; item_has_to_ = true; return true;
        case 3: item_phase_ = 3; item_has_by_ = true; return true;
        case 4: item_phase_ = 0; return finish_number_item();
        case 5:
          report(ParserMessage::kStepNotSupported, {arg(1) == 99 ? "ALT" : "a name or format", statement_});
          return false;
        default: return true;
      }
    case 20:
      // A single argument 1 means "at least 1"; a second argument adds an upper bound.
      range_ = {true, static_cast<double>(arg(0)), static_cast<double>(arg(1)), a.args.size() > 1,
                a.args.size() > 2 && arg(2) != 0};
      return true;
    case 21:
      // Toggling lets two minus signs cancel out.
      negate_ = !negate_;
      return true;
    case 22:
      if (!current_list_) return true;
      // Adds the argument with its sign reversed, so 1 is stored as -1, in the element type of the
      // open list.
      if (lists_[current_list_].kind == 4) append_double(current_list_, -arg(0));
      else append_int(current_list_, -arg(0));
      return true;
    case 25: {  // end of a name value: into the current list
      // Follows action 26 and the name token. Kind 9 lists take the name as a block, kind 5 as a
      // text pointer; other kinds ignore it.
      if (current_list_) {
        if (lists_[current_list_].kind == 9) append_name(current_list_, name_value_);
        else if (lists_[current_list_].kind == 5) append_text(current_list_, name_value_);
      }
      return true;
    }
    case 26:
      name_value_pending_ = true;
      name_value_.clear();
      return true;
    case 29:
      switch (arg(0)) {
        case 0: by_active_ = false; return true;
        case 1: by_active_ = true; by_descending_ = false; return true;
        // Stays set for the variables that follow until argument 1 or a new shift of state clears
        // it.
        case 2: by_descending_ = true; return true;
        case 3: outcome_.by_notsorted = true; return true;
        default: return true;
      }
    case 30:
      stream_.scanner().set_mode(arg(0));
      return true;
    case 31: {  // count of list b appended to list a
      OptionSlot* b = slot(arg(1));
      if (!b) return false;
      // Records the length of b so far: if b holds 2 items at one call and 5 at the next, list a
      // receives 2 and 5. An unset slot counts as 0.
      int32_t count = b->given ? b->count : 0;
      OptionSlot* s = open_list(arg(0), 1);
      if (!s) return false;
      append_int(s, count);
      return true;
    }
    case 33: {
      OptionSlot* s = slot(arg(0));
      if (!s) return false;
      s->given = 1;
      s->value = arg(1);
      return true;
    }
    case 36:
      // Fetching also empties the scanner's copy, so the text has to be taken once, before action
      // 17 uses it.
      if (arg(0) == 2) data_set_options_ = stream_.scanner().take_raw_text();
      return true;
    case 39: {
      if (!ctx_.effect_routine) return true;
      ParserActionRecord record{39, 0, static_cast<int16_t>(arg(0)), static_cast<int16_t>(arg(1))};
      ctx_.current_statement = node_;
      ctx_.effect_routine(&stream_, &lookahead, &record);
      // The routine's own result is not looked at; success is read from the parse status, so an
      // error status set earlier also ends here as a failure.
      return ctx_.parse_status == 0;
    }
    default:  // 16 (a name value follows) and 32 (host bookkeeping) need no work here
      return true;
  }
}

}  // namespace qor::host
