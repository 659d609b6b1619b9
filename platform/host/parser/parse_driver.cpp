// The LALR(1) driver of the host parser. Statements are read one at a time: the scanner
// delivers one token of look-ahead; a word is a keyword only where the parser state can
// take that keyword (a trial parse over a copy of the stack), else a name. A token the
// state cannot take is a syntax error, reported with the keywords the state expects; the
// cheapest repair (error_repair.h) lets the reading of the statement go on without its
// actions, so that later errors of the statement are found too, and the repaired reading is
// shown. Without a repair parsing resumes after the next ";". Marker rules run their
// semantic actions on reduce.
#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>

#include "error_repair.h"
#include "parser_messages.h"
#include "qor/host/parser/grammar_view.h"
#include "qor/host/parser/scanner.h"
#include "qor/host/parser/statement_parser.h"
#include "qor/host/program_characters.h"
#include "semantic_actions.h"
#include "token_stream.h"

namespace qor::host {
namespace {

using namespace qor::abi;

constexpr int kMaxStackDepth = 10000;
constexpr size_t kMaxExpectedShown = 80;
constexpr int kMaxRepairsPerStatement = 5;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

class StatementDriver {
 public:
  StatementDriver(const GrammarDescriptor& d, ParseContext& ctx, int trace_level,
                  const ParserHooks* hooks, std::string_view text, ParserHost& host,
                  ParseArena& arena, ParseOutcome& outcome)
      : grammar_(d),
        ctx_(ctx),
        hooks_(hooks),
        holder_(static_cast<ValueHolderRecord*>(d.text_holder)),
        host_(host),
        arena_(arena),
        text_(text),
        stream_(text),
        outcome_(outcome),
        trace_syntax_(trace_level & 2),
        actions_(ctx, host, arena, stream_, outcome, trace_level & 1) {
    actions_.set_statement_word_test([this](const std::string& word) {
      const int symbol = grammar_.keyword_symbol(word);
      return symbol != 0 && can_shift(grammar_, std::vector<int>{0}, symbol);
    });
  }

  void run();

 private:
  bool accepts(const std::vector<int>& stack, int symbol) const;
  bool is_unknown_option(const std::vector<int>& stack, int symbol) const;
  int option_without_slash() const;
  std::string expected_list(const std::vector<int>& stack) const;
  int classify(const std::vector<int>& stack, const ScannedToken& t) const;
  bool parse_statement(ScannedToken first);
  void fail_statement(bool at_statement_end);
  RawToken raw_token(int symbol, std::string_view text) const;
  std::string reading_text(int symbol) const;
  std::string quoted_string(const std::vector<int>& symbols) const;
  bool try_repair(std::vector<int>& stack, ScannedToken& tok);
  bool call_hook(StatementHook hook);
  int punctuation_symbol(std::string_view text) const;
  bool explain_syntax_error(const std::vector<int>& stack, const ScannedToken& tok);
  std::string r_random_term(const ScannedToken& open, std::string* written);
  void note_prefix_before_name(const ScannedToken& tok);
  bool refuse_class_after_effects();
  std::string source_position(std::size_t offset) const;
  void refuse_character(const ScannedToken& tok);
  void refuse_statement_start(const ScannedToken& first);

  GrammarView grammar_;
  ParseContext& ctx_;
  const ParserHooks* hooks_;
  ValueHolderRecord* holder_;
  ParserHost& host_;
  ParseArena& arena_;
  std::string_view text_;  // the step's statements
  TokenStream stream_;
  ParseOutcome& outcome_;
  bool trace_syntax_;
  SemanticActions actions_;
  std::string statement_;  // keyword text of the statement being read
  // The statement as read so far (token texts, repairs included), and its repairs.
  std::vector<std::string> reading_;
  std::vector<ScannedToken> read_tokens_;  // the tokens behind reading_, as scanned
  int repairs_ = 0;
  // The last token shifted when it was a name: its text and the stack before it.
  std::string last_name_;
  std::vector<int> before_last_name_;
  // The statement being read: its index (0 the procedure statement) and the offset in the text
  // of the character that begins it in the program file.
  int statement_index_ = -1;
  std::size_t statement_offset_ = 0;
};

// Whether a word that the parser cannot take stands where the statement's options go: after
// the "/" of the options, where the statement could also end.
bool StatementDriver::is_unknown_option(const std::vector<int>& stack, int symbol) const {
  if (symbol != kTokName) return false;
  if (std::find(reading_.begin(), reading_.end(), "/") == reading_.end()) return false;
  return accepts(stack, kTokEndStatement);
}

// Shifts `symbol` onto `stack` after the reductions it calls for; false when it cannot.
bool shift_onto(const GrammarView& g, std::vector<int>& stack, int symbol) {
  for (int steps = 0; steps < kMaxStackDepth; ++steps) {
    const TableAction a = g.action(stack.back(), symbol);
    if (a.kind == TableAction::kShift) {
      stack.push_back(a.target);
      return true;
    }
    if (a.kind != TableAction::kReduce) return false;
    const std::size_t pops = static_cast<std::size_t>(g.pop_count(a.target));
    if (pops >= stack.size()) return false;
    stack.resize(stack.size() - pops);
    const int next = g.goto_state(stack.back(), g.lhs(a.target));
    if (next < 0) return false;
    stack.push_back(next);
  }
  return false;
}

// When the name read just before a syntax error is an option of the statement, which would
// have been read as one after a "/" in its place (`random int Days subject=s`): the option's
// keyword symbol, else 0.
int StatementDriver::option_without_slash() const {
  if (last_name_.empty() || before_last_name_.empty()) return 0;
  const int keyword = grammar_.keyword_symbol(last_name_);
  if (keyword == 0) return 0;
  std::vector<int> stack = before_last_name_;
  constexpr int kSlash = 26;  // the "/" of the keyword table
  if (!shift_onto(grammar_, stack, kSlash)) return 0;
  return can_shift(grammar_, stack, keyword) ? keyword : 0;
}

// Whether the parser, from `stack`, would shift `symbol` after any reductions.
bool StatementDriver::accepts(const std::vector<int>& stack, int symbol) const {
  return can_shift(grammar_, stack, symbol);
}

std::string StatementDriver::expected_list(const std::vector<int>& stack) const {
  std::vector<std::string> names;
  for (int t : shiftable_terminals(grammar_, stack)) {
    if (grammar_.offered(t)) names.push_back(grammar_.display_name(t));
  }
  std::string out;
  for (size_t i = 0; i < names.size() && i < kMaxExpectedShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kMaxExpectedShown) out += ", ...";
  return out;
}

int StatementDriver::classify(const std::vector<int>& stack, const ScannedToken& t) const {
  return classify_token(grammar_, stack, raw_token(t.symbol, t.text));
}

RawToken StatementDriver::raw_token(int symbol, std::string_view text) const {
  return RawToken{symbol, symbol == kTokName ? grammar_.keyword_symbol(text) : 0};
}

// How an inserted terminal shows in the repaired reading: its text, or its class in brackets.
std::string StatementDriver::reading_text(int symbol) const {
  if (symbol > kTokenClassCount && symbol < grammar_.terminal_count()) {
    std::string text(grammar_.terminal_text(symbol));
    if (text.size() > 1 && text.back() == '$') text.pop_back();
    return text;
  }
  std::string name = grammar_.display_name(symbol);
  for (const char* article : {"a ", "an "}) {
    if (name.rfind(article, 0) == 0) name.erase(0, std::char_traits<char>::length(article));
  }
  return "<" + name + ">";
}

std::string StatementDriver::quoted_string(const std::vector<int>& symbols) const {
  std::string out;
  for (int t : symbols) out += (out.empty() ? "" : " ") + reading_text(t);
  return "\"" + out + "\"";
}

// Repairs the error at `tok`: reports the repair and reads the inserted
// terminals; `tok` becomes the token to go on with. False when no repair is possible. The
// statement stays failed; from here on it is read for its syntax only.
bool StatementDriver::try_repair(std::vector<int>& stack, ScannedToken& tok) {
  if (repairs_ >= kMaxRepairsPerStatement || stack.size() <= 1) return false;  // not the keyword
  const ParserToken* after = stream_.peek_after(nullptr);
  RawToken next = after == nullptr ? RawToken{}
                                   : raw_token(after->symbol, std::string_view(after->text, after->length));
  RawToken bad = raw_token(tok.symbol, tok.text);
  Repair r = choose_repair(grammar_, stack, bad, next);
  if (r.kind == Repair::kNone) return false;
  ++repairs_;
  ++outcome_.errors;
  if (ctx_.parse_status == 0) ctx_.parse_status = 2000;
  const std::string shown = "\"" + tok.text + "\"";
  switch (r.kind) {
    case Repair::kDelete:
      actions_.report(ParserMessage::kRepaired, {statement_, shown + " were deleted"});
      break;
    case Repair::kInsert:
      actions_.report(ParserMessage::kRepaired,
                      {statement_, quoted_string(r.inserted) + " were inserted before " + shown});
      break;
    default:
      actions_.report(ParserMessage::kRepaired,
                      {statement_, shown + " were replaced by " + quoted_string(r.inserted)});
      break;
  }
  for (int t : r.inserted) {
    for (int steps = 0; steps < kMaxStackDepth; ++steps) {
      TableAction a = grammar_.action(stack.back(), t);
      if (a.kind == TableAction::kShift) {
        stack.push_back(a.target);
        break;
      }
      assert(a.kind == TableAction::kReduce);  // the repair was tried on a copy of this stack
      stack.resize(stack.size() - grammar_.pop_count(a.target));
      stack.push_back(grammar_.goto_state(stack.back(), grammar_.lhs(a.target)));
    }
    reading_.push_back(reading_text(t));
  }
  if (r.kind != Repair::kInsert) {
    tok = stream_.next();
  }
  return true;
}

// The terminal whose keyword-table text is `text` (punctuation such as "("), or 0.
int StatementDriver::punctuation_symbol(std::string_view text) const {
  for (int t = kTokenClassCount + 1; t < grammar_.terminal_count(); ++t)
    if (grammar_.terminal_text(t) == text) return t;
  return 0;
}

bool is_punctuation(const ScannedToken& t, std::string_view text) {
  return t.kind == ScannedToken::kSymbol && t.symbol != kTokName && t.text == text;
}

bool is_name(const ScannedToken& t) { return t.kind == ScannedToken::kSymbol && t.symbol == kTokName; }

// Whether `b` starts right where `a` (on one line) ends.
bool adjacent(const ScannedToken& a, const ScannedToken& b) {
  return a.line == b.line && b.column == a.column + static_cast<int>(a.text.size());
}

// R's random term that begins at `open` ("(1 | g)", "(x | g)", "(0 + x | g)"), as typed, and
// in `written` the RANDOM statement that fits the same term here. The term's tokens stay read
// ahead; the statement is skipped after the message.
std::string StatementDriver::r_random_term(const ScannedToken& open, std::string* written) {
  std::string term = open.text;
  std::vector<std::string> effects, groups;
  bool intercept = true, after_bar = false, closed = false;
  for (const ParserToken* t = stream_.peek_after(nullptr); t != nullptr; t = stream_.peek_after(t)) {
    const std::string text(t->text, static_cast<std::size_t>(t->length));
    if (t->symbol == kTokEndStatement) break;
    term += (text == ")" || term.back() == '(' ? "" : " ") + text;
    if (text == ")") {
      closed = true;
      break;
    }
    if (text == "|") {
      after_bar = true;
    } else if (after_bar) {
      if (t->symbol == kTokName) groups.push_back(text);
    } else if (text == "0") {
      intercept = false;
    } else if (t->symbol == kTokName) {
      effects.push_back(text);
    }
  }
  if (!closed || !after_bar || groups.empty()) return std::string();
  std::string list = intercept ? "intercept" : "";
  for (const std::string& e : effects) list += (list.empty() ? "" : " ") + e;
  std::string subject;
  for (const std::string& g : groups) subject += (subject.empty() ? "" : "*") + g;
  *written = "random " + list + " / subject=" + subject + (effects.size() + (intercept ? 1 : 0) > 1 ? " type=un" : "");
  return term;
}

// A syntax error that R's way of writing a model, or a name that cannot be one, explains
// better than the list of expected keywords: one message says what to write instead; true
// when it was given (the statement is then not read on).
bool StatementDriver::explain_syntax_error(const std::vector<int>& stack, const ScannedToken& tok) {
  const std::size_t n = read_tokens_.size();
  const ScannedToken* last = n >= 1 ? &read_tokens_[n - 1] : nullptr;
  const ScannedToken* before_last = n >= 2 ? &read_tokens_[n - 2] : nullptr;
  const bool effect_expected = accepts(stack, kTokName);
  if (is_punctuation(tok, "+") && effect_expected) {
    actions_.report(ParserMessage::kPlusBetweenEffects, {statement_});
    return true;
  }
  if (is_punctuation(tok, "(") && statement_ == "RANDOM" && effect_expected) {
    std::string written;
    const std::string term = r_random_term(tok, &written);
    if (!term.empty()) {
      actions_.report(ParserMessage::kRandomTermOfR, {term, written});
      return true;
    }
  }
  if (is_name(tok) && last != nullptr && before_last != nullptr && is_punctuation(*last, ":") && is_name(*before_last) &&
      adjacent(*before_last, *last) && adjacent(*last, tok)) {
    const std::string a = before_last->text, b = tok.text;
    actions_.report(ParserMessage::kInteractionOfR, {statement_, a + ":" + b, a + ":" + b, a + "*" + b});
    return true;
  }
  if (is_punctuation(tok, "-") && n >= 3 && is_name(*last) && adjacent(*last, tok) && is_punctuation(read_tokens_[n - 2], "=") &&
      upper(read_tokens_[n - 3].text) == "DATA") {
    const ParserToken* after = stream_.peek_after(nullptr);
    if (after != nullptr && after->symbol == kTokName) {
      const std::string a = last->text, b(after->text, static_cast<std::size_t>(after->length));
      actions_.report(ParserMessage::kDataSetNameWithDash, {a + "-" + b, a + "-" + b, a + "_" + b, a + "_" + b});
      return true;
    }
  }
  if (!is_name(tok)) return false;
  // A keyword with its number run on (ar1 for AR(1)).
  std::size_t digits = tok.text.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(tok.text[digits - 1]))) --digits;
  if (digits > 0 && digits < tok.text.size()) {
    const int keyword = grammar_.keyword_symbol(tok.text.substr(0, digits));
    std::vector<int> after_keyword = stack;
    const int open = punctuation_symbol("(");
    if (keyword != 0 && open != 0 && shift_onto(grammar_, after_keyword, keyword) && accepts(after_keyword, open)) {
      std::string shown(grammar_.terminal_text(keyword));
      if (shown.size() > 1 && shown.back() == '$') shown.pop_back();
      actions_.report(ParserMessage::kNumberRunOn, {statement_, tok.text, shown, tok.text.substr(digits)});
      return true;
    }
  }
  // A value that the option does not take: every value it takes, those that lists of expected
  // keywords leave out too (METHOD=EMREML).
  if (last != nullptr && before_last != nullptr && is_punctuation(*last, "=") && is_name(*before_last)) {
    std::vector<std::string> values;
    for (int t : shiftable_terminals(grammar_, stack)) {
      std::string text(grammar_.terminal_text(t));
      if (t <= kTokenClassCount || text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
      if (text.size() > 1 && text.back() == '$') text.pop_back();
      values.push_back(text);
    }
    if (values.empty()) return false;
    std::sort(values.begin(), values.end());
    std::string list;
    for (const std::string& v : values) list += (list.empty() ? "" : ", ") + v;
    actions_.report(ParserMessage::kNotAValue, {upper(tok.text), upper(before_last->text), statement_, list});
    return true;
  }
  return false;
}

// A name read right after a name prefix list ("a:" then "b", as R writes the interaction
// a:b) is an effect of its own: a note says so, since the list of the variables whose names
// begin with a is rarely what was meant.
void StatementDriver::note_prefix_before_name(const ScannedToken& tok) {
  const std::size_t n = read_tokens_.size();
  if (!is_name(tok) || n < 2 || !is_punctuation(read_tokens_[n - 1], ":") || !is_name(read_tokens_[n - 2])) return;
  if (!adjacent(read_tokens_[n - 2], read_tokens_[n - 1]) || !adjacent(read_tokens_[n - 1], tok)) return;
  const std::string a = read_tokens_[n - 2].text, b = tok.text;
  host_.issue_message(static_cast<int>(ParserMessage::kPrefixListBeforeName), {statement_, a, a, b, a + ":" + b, a + "*" + b});
}

// A CLASS statement after a statement that names effects: one message names both and the
// step's statements are not read (read in order, each effect would first be refused as a
// variable that is not a CLASS variable). True when the message was given.
bool StatementDriver::refuse_class_after_effects() {
  Scanner scan(text_);
  std::string effects;  // the first statement that names effects
  for (int index = -1;;) {
    const ScannedToken first = scan.next();
    if (first.kind == ScannedToken::kEnd) return false;
    if (first.kind == ScannedToken::kSymbol && first.symbol == kTokEndStatement) continue;
    if (first.kind == ScannedToken::kSymbol && first.symbol == 22) {  // "* comment ;"
      scan.skip_statement();
      continue;
    }
    const std::string word = first.kind == ScannedToken::kSymbol ? upper(first.text) : "?";
    if (word == "RUN" || word == "QUIT") return false;
    ++index;
    if (effects.empty() && (word == "MODEL" || word == "RANDOM" || word == "REPEATED")) {
      effects = word;
    } else if (!effects.empty() && (word == "CLASS" || word == "CLASSES")) {
      host_.reading_statement(word, index);
      actions_.report(ParserMessage::kClassAfterEffects, {word, effects, effects});
      ++outcome_.errors;
      return true;
    }
    scan.skip_statement();
  }
}

// "line L, column C" (characters from 1) of the character at `offset` of the text: in the
// program file when the host knows where the statement being read begins there, else in the
// text itself.
std::string StatementDriver::source_position(std::size_t offset) const {
  int line = 0, column = 0;
  std::size_t from = statement_offset_;
  if (!host_.statement_start(statement_index_, &line, &column) || offset < from) {
    line = column = 1;
    from = 0;
  }
  for (std::size_t k = from; k < offset && k < text_.size(); ++column) {
    if (text_[k] == '\n') {
      ++line;
      column = 0;
      ++k;
      continue;
    }
    k += std::max<std::size_t>(utf8_sequence_length(text_, k), 1);
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// A character that has no place in the statement: one message names it, where it stands and,
// where one helps, what to write instead; R's formula in MODEL gets its own.
void StatementDriver::refuse_character(const ScannedToken& tok) {
  if (statement_ == "MODEL" && tok.text == "~") {
    actions_.report(ParserMessage::kModelFormula, {});
    return;
  }
  actions_.report(ParserMessage::kCharacterNotValid, {described_character(character_at(text_, tok.offset)),
                                                       source_position(tok.offset), statement_,
                                                       character_fix(text_, tok.offset)});
}

// A statement that does not begin with a word: its first character is named, where it stands,
// with the comment forms when it opens a comment of R or of C++, and the statement is skipped.
void StatementDriver::refuse_statement_start(const ScannedToken& first) {
  actions_.report(ParserMessage::kCannotStartStatement, {described_character(character_at(text_, first.offset)),
                                                          source_position(first.offset), character_fix(text_, first.offset)});
  fail_statement(false);
}

bool StatementDriver::call_hook(StatementHook hook) {
  if (!hook) return true;
  if (hook(&ctx_) != 0) {
    outcome_.stopped_by_hook = true;
    return false;
  }
  return true;
}

void StatementDriver::fail_statement(bool at_statement_end) {
  ++outcome_.errors;
  if (ctx_.parse_status == 0) ctx_.parse_status = 2000;
  if (!at_statement_end) stream_.skip_statement();
}

// Parses one statement whose first token is `first`; false when it was rejected.
bool StatementDriver::parse_statement(ScannedToken first) {
  std::vector<int> stack{0};
  ScannedToken tok = std::move(first);
  bool at_end_marker = false;
  reading_.clear();
  read_tokens_.clear();
  repairs_ = 0;
  for (;;) {
    if (tok.kind == ScannedToken::kError) {
      if (tok.bad_character) {
        refuse_character(tok);
      } else {
        actions_.report(ParserMessage::kInvalidToken, {statement_, tok.text});
      }
      fail_statement(false);
      return false;
    }
    if (tok.kind == ScannedToken::kEnd && !at_end_marker) {
      actions_.report(ParserMessage::kMissingSemicolon, {});
      fail_statement(true);
      return false;
    }
    int symbol = at_end_marker ? kTokEndMarker : classify(stack, tok);
    if (!accepts(stack, symbol)) {
      if (!at_end_marker && repairs_ == 0 && explain_syntax_error(stack, tok)) {
        fail_statement(symbol == kTokEndStatement);
        return false;
      }
      if (!at_end_marker && repairs_ == 0 && option_without_slash() != 0) {
        std::string option(grammar_.terminal_text(option_without_slash()));
        if (option.size() > 1 && option.back() == '$') option.pop_back();
        actions_.report(ParserMessage::kOptionWithoutSlash, {statement_, tok.text, option, option});
        fail_statement(symbol == kTokEndStatement);
        return false;
      }
      if (!at_end_marker && is_unknown_option(stack, symbol)) {
        // One message names the option and those the statement takes; the rest of the
        // statement (its value, say) is not read for more errors.
        std::string options;
        for (int t : shiftable_terminals(grammar_, stack)) {
          const std::string name = grammar_.offered(t) ? grammar_.display_name(t) : std::string();
          if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])) || name.find(' ') != std::string::npos) continue;
          options += (options.empty() ? "" : ", ") + name;
        }
        // ADJUST= of LSMEANS, as programs for other systems give it, asks for what the
        // differences here never are: p-values adjusted for multiple comparisons.
        if (statement_ == "LSMEANS" && upper(tok.text) == "ADJUST") {
          actions_.report(ParserMessage::kLsmeansAdjust, {options});
        } else {
          actions_.report(ParserMessage::kUnknownOption, {upper(tok.text), statement_, options});
        }
        fail_statement(false);
        return false;
      }
      std::string shown = at_end_marker ? "end of statement" : tok.text;
      actions_.report(ParserMessage::kSyntaxError, {statement_, shown, expected_list(stack)});
      if (!at_end_marker && try_repair(stack, tok)) continue;
      fail_statement(symbol == kTokEndStatement || at_end_marker);
      return false;
    }
    const bool syntax_only = repairs_ > 0;
    std::string keyword;
    std::string_view text = symbol > kTokenClassCount && symbol < kTokEndMarker
                                ? grammar_.terminal_text(symbol) : std::string_view();
    if (!text.empty() && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) {
      keyword = std::string(text);
      if (keyword.size() > 1 && keyword.back() == '$') keyword.pop_back();
    }
    ParserToken pt{symbol, static_cast<int32_t>(tok.text.size()), tok.text.data(), tok.value, tok.line, tok.column};
    if (symbol == kTokName) {
      before_last_name_ = stack;
      last_name_ = upper(tok.text);
    } else {
      last_name_.clear();
    }
    // Reduce until the token shifts.
    for (;;) {
      TableAction a = grammar_.action(stack.back(), symbol);
      if (a.kind == TableAction::kShift) {
        stack.push_back(a.target);
        if (trace_syntax_) host_.write_log("SYN: shift \"" + (at_end_marker ? std::string("$$$") : tok.text) + "\" to state " + std::to_string(a.target));
        break;
      }
      int p = a.target;
      if (trace_syntax_) host_.write_log("SYN: reduce by production " + std::to_string(p));
      for (int act : syntax_only ? std::vector<int>() : grammar_.production_actions(p)) {
        if (!actions_.run(grammar_.semantic_action(act), pt, keyword)) {
          fail_statement(symbol == kTokEndStatement || at_end_marker);
          return false;
        }
      }
      stack.resize(stack.size() - grammar_.pop_count(p));
      stack.push_back(grammar_.goto_state(stack.back(), grammar_.lhs(p)));
      if (stack.size() > kMaxStackDepth) {
        actions_.report(ParserMessage::kInvalidToken, {statement_, "the statement is nested too deeply."});
        fail_statement(false);
        return false;
      }
    }
    if (at_end_marker) {
      if (repairs_ == 0) return true;  // the end marker shifted: the statement is accepted
      std::string text;
      for (const std::string& t : reading_) text += (text.empty() ? "" : " ") + t;
      actions_.report(ParserMessage::kReadAs, {statement_, text});
      return false;  // read to its end for the syntax only; the step fails
    }
    if (!syntax_only) note_prefix_before_name(tok);
    reading_.push_back(tok.text);
    read_tokens_.push_back(tok);
    if (!syntax_only && !actions_.on_shift(tok, symbol, keyword)) {
      fail_statement(symbol == kTokEndStatement);
      return false;
    }
    if (symbol == kTokEndStatement) {
      at_end_marker = true;
      continue;
    }
    tok = stream_.next();
  }
}

void StatementDriver::run() {
  if (refuse_class_after_effects()) return;
  int index = -1;
  for (;;) {
    ScannedToken first = stream_.next();
    if (first.kind == ScannedToken::kEnd) return;
    if (first.kind == ScannedToken::kSymbol && first.symbol == kTokEndStatement) continue;
    if (first.kind == ScannedToken::kSymbol && first.symbol == 22) {  // "* comment ;"
      stream_.skip_statement();
      continue;
    }
    // A statement begins with a word; anything else is refused with its first character.
    const unsigned char lead = first.offset < text_.size() ? static_cast<unsigned char>(text_[first.offset]) : 0;
    const bool word = first.kind == ScannedToken::kSymbol && (std::isalpha(lead) || lead == '_');
    statement_ = word ? upper(first.text) : std::string();
    if (statement_ == "RUN" || statement_ == "QUIT") return;
    host_.reading_statement(statement_, ++index);
    statement_index_ = index;
    // The procedure statement's text follows the procedure's name that the host puts first.
    statement_offset_ = index == 0 && word ? first.offset + first.text.size() + 1 : first.offset;
    if (!word) {
      refuse_statement_start(first);
      continue;
    }
    if (holder_) {  // the holder's text lives in the arena, as long as the statements
      holder_->data = arena_.copy_text(statement_);
      holder_->length = static_cast<int32_t>(statement_.size());
    }
    actions_.begin_statement(statement_);
    if (hooks_ && !call_hook(hooks_->begin_statement)) return;
    parse_statement(std::move(first));
    if (hooks_ && !call_hook(hooks_->end_statement)) return;
  }
}

}  // namespace

void parse_step_statements(const GrammarDescriptor& descriptor, ParseContext& context, int trace_level,
                           const ParserHooks* hooks, std::string_view text, ParserHost& host,
                           ParseArena& arena, ParseOutcome& outcome) {
  StatementDriver driver(descriptor, context, trace_level, hooks, text, host, arena, outcome);
  driver.run();
  host.reading_statement(std::string(), -1);
}

const char* list_item_text(const OptionSlot* slot, int index, int* length) {
  if (!slot || !slot->given || !slot->items || index < 0 || index >= slot->count) return nullptr;
  const char* text = static_cast<char* const*>(slot->items)[index];
  if (length) *length = static_cast<int>(std::char_traits<char>::length(text));
  return text;
}

}  // namespace qor::host
