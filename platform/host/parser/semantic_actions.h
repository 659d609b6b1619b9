// The semantic actions of the compiled grammar: they build StatementNodes and fill their
// OptionSlots (values, lists of numbers, codes, variables, texts and names, data sets),
// check value ranges, expand number and variable lists, and call the module's effect-list
// routine. The driver runs an action when it reduces the action's marker rule and tells
// the actions about every token it shifts.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "parser_messages.h"
#include "qor/host/parser/grammar_view.h"
#include "qor/host/parser/scanner.h"
#include "qor/host/parser/statement_parser.h"
#include "token_stream.h"

namespace qor::host {

class SemanticActions {
 public:
  SemanticActions(qor::abi::ParseContext& context, ParserHost& host, ParseArena& arena,
                  TokenStream& stream, ParseOutcome& outcome, bool trace);

  // Per statement: `keyword` names the statement in messages.
  void begin_statement(const std::string& keyword);
  // Runs one action with the look-ahead token; false after an error (already reported).
  bool run(const SemanticAction& action, const qor::abi::ParserToken& lookahead,
           const std::string& lookahead_keyword);
  // Called for every shifted terminal; false after an error.
  bool on_shift(const ScannedToken& token, int symbol, const std::string& keyword);

  // Tells whether a word (upper case) can begin a statement: a variable list that meets one
  // names the statement in its message, since a semicolon is likely missing before it.
  void set_statement_word_test(std::function<bool(const std::string&)> test) { starts_statement_ = std::move(test); }

  // Reports a message and marks the parse failed.
  void report(ParserMessage id, const std::vector<std::string>& args);

 private:
  struct ListState {
    int kind = 0;      // element kind of action 8 (1, 3, 4, 5, 9, 15)
    int capacity = 0;  // elements allocated at `items`
    qor::abi::NameListBlock* tail = nullptr;
  };
  struct Range {
    bool active = false;
    double lo = 0, hi = 0;
    bool has_hi = false;
    // {20:low,high,1}: the option takes the values strictly between the bounds (a probability
    // such as ALPHA=). The bounds themselves pass here and the statement reader refuses them;
    // a value outside is refused here with the same range in its message.
    bool open = false;
  };
  struct Value {
    bool numeric = false;
    double number = 0;
    std::string text;
  };

  qor::abi::OptionSlot* slot(int index);
  qor::abi::OptionSlot* open_list(int index, int kind);
  void append_int(qor::abi::OptionSlot* s, int32_t v);
  void append_double(qor::abi::OptionSlot* s, double v);
  void append_text(qor::abi::OptionSlot* s, const std::string& text);
  void append_name(qor::abi::OptionSlot* s, const std::string& text);
  void grow(qor::abi::OptionSlot* s, size_t element_size);
  bool check_range(const Range& r, double v);
  bool store_value(const Value& v);
  bool finish_number_item();
  bool finish_variable_item(int form);
  bool bind_data_set(const std::vector<int>& args, bool default_only);
  void reset_pending();

  qor::abi::ParseContext& ctx_;
  ParserHost& host_;
  ParseArena& arena_;
  TokenStream& stream_;
  ParseOutcome& outcome_;
  bool trace_;

  std::string statement_;                  // keyword of the statement, for messages
  std::function<bool(const std::string&)> starts_statement_;
  std::string option_;                     // option being read, for range messages
  qor::abi::StatementNode* node_ = nullptr;       // node the actions write into
  qor::abi::StatementNode* procedure_ = nullptr;  // the TOVARIN statement
  qor::abi::StatementNode* tail_ = nullptr;       // last node of the statement list
  bool procedure_starts_ = false;
  std::unordered_map<qor::abi::OptionSlot*, ListState> lists_;
  qor::abi::OptionSlot* current_list_ = nullptr;

  // Pending consumers of the next value token.
  bool negate_ = false;
  Range range_;        // action 20 for the next value
  Range list_range_;   // action 20 before a number list: every value of the list
  int value_slot_ = -1, value_form_ = 1;   // action 6
  int append_slot_ = -1, append_kind_ = 0; // action 7 before its value
  bool collecting_names_ = false;          // between actions 9 and 10
  std::vector<std::string> names_;
  bool data_set_name_pending_ = false;     // after action 11
  std::string data_set_name_, data_set_options_;
  bool name_value_pending_ = false;        // between actions 26 and 25
  std::string name_value_;
  Value last_value_;                       // the last shifted value, if not consumed
  bool last_value_free_ = false;
  // Number-list item of action 19: phase 1 start, 2 TO end, 3 BY step awaited.
  int item_phase_ = 0;
  double item_start_ = 0, item_end_ = 0, item_step_ = 0;
  bool item_has_to_ = false, item_has_by_ = false;
  // BY statement (action 29).
  bool by_active_ = false, by_descending_ = false;
};

}  // namespace qor::host
