// The stand-in host's statement parser: runs a module's compiled grammar over the text of
// one procedure step, executes the semantic actions into StatementNodes and OptionSlots,
// calls the module's statement hooks, and reports syntax and range errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/abi/parser.h"

namespace qor::host {

// Directions of ParserHost::open_data_set.
inline constexpr int kOpenInput = 1;
inline constexpr int kOpenOutput = 2;
inline constexpr int kNameSecondaryInput = 3;

// What the parser needs from the rest of the host: data sets named in statements, their
// variables in data-set order, and the log.
class ParserHost {
 public:
  virtual ~ParserHost() = default;
  // Opens the named data set with its options text as typed: direction 1 input, 2 output,
  // 3 a secondary input that is only named now (a DataSetRequest the step opens when it reads
  // the statement). Null when it cannot be opened.
  virtual void* open_data_set(const std::string& name, const std::string& options, int direction) = 0;
  // True when the last open_data_set that returned null wrote an ERROR saying why; the parser
  // then adds no message of its own.
  virtual bool open_failure_explained() const { return false; }
  // The host's default data set for a direction, or null when there is none.
  virtual void* default_data_set(int direction) = 0;
  // Variables by position from 0 in data-set order (variable number = position + 1).
  virtual int variable_count(void* data_set) = 0;
  virtual std::string variable_name(void* data_set, int index) = 0;
  virtual bool variable_is_numeric(void* data_set, int index) = 0;
  // Writes one line to the log (traces).
  virtual void write_log(const std::string& line) = 0;
  // Issues a parser message; by default formatted from the parser's own texts to the log.
  virtual void issue_message(int number, const std::vector<std::string>& args);
  // The parser starts reading statement `index` (0: the procedure statement), whose keyword is
  // `keyword`; index -1 when reading is over. Messages issued meanwhile belong to it.
  virtual void reading_statement(const std::string& keyword, int index) {}
  // Where statement `index` (0: the procedure statement's options) begins in the program
  // file: the line and column (characters from 1) of its first character. False when the
  // text has no program file behind it; positions are then counted in the text itself.
  virtual bool statement_start(int index, int* line, int* column) { return false; }
};

// Zero-filled memory for statement nodes, option records and lists; everything lives
// until the arena (one per step) is destroyed.
class ParseArena {
 public:
  void* allocate(size_t bytes);
  char* copy_text(std::string_view text);

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// One BY variable with its DESCENDING flag, in BY-statement order.
struct ByVariable {
  int32_t number;
  bool descending;
};

// What a slot holds beyond "given": the element kind of a list (action 8: 1 codes, 3
// variables, also for a list of kind 1 that received variables; 4 numbers, 5 texts,
// 9 names, 15 effects), or a data set or a quoted text.
enum SlotContent : int { kSlotDataSet = 100, kSlotText = 101 };

struct ParseOutcome {
  int errors = 0;                      // statements rejected
  bool stopped_by_hook = false;        // a statement hook returned non-zero
  std::vector<ByVariable> by_variables;
  bool by_notsorted = false;
  std::unordered_map<const qor::abi::OptionSlot*, int> slot_contents;  // lists, data sets, texts
};

// Parses every statement of `text` (up to a RUN statement or the end) with the grammar
// of `descriptor`. Results go into `context` (statement list, parse status: 2000 after
// any error), the arena and `outcome`, which is filled as statements are read (so it is
// complete up to the point where a statement hook ended the step).
// trace_level: 1 semantic actions, 2 syntax, 3 both.
void parse_step_statements(const qor::abi::GrammarDescriptor& descriptor,
                           qor::abi::ParseContext& context, int trace_level,
                           const qor::abi::ParserHooks* hooks, std::string_view text,
                           ParserHost& host, ParseArena& arena, ParseOutcome& outcome);

// Writes every statement node of `context` with its set bits and given slots (values,
// lists, texts, data sets); variable numbers are shown with their names from `data_set`.
void dump_statements(std::ostream& out, const qor::abi::ParseContext& context,
                     const ParseOutcome& outcome, ParserHost& host, void* data_set);

// The text of item `index` of a text list slot (action 7 with t = 5), its length in
// `length`; null when there is no such item.
const char* list_item_text(const qor::abi::OptionSlot* slot, int index, int* length);

}  // namespace qor::host
