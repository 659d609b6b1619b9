// The effect-list test harness: services over TestParserHost and the program text, hooks
// that open frames at the procedure, MODEL and RANDOM statements.
#include "effect_test_harness.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "../../platform/host/parser/variable_lists.h"
#include "parse/effects/effect_list_action.h"
#include "parse/effects/parse_services.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_readers.h"
#include "parse/text_utils.h"
#include "qor/host/parser/scanner.h"

using namespace qor::abi;

namespace {

// The service functions are plain function pointers and reach the running test through this
// pointer. The constructor sets it and the destructor clears it, so one EffectTestStep may exist
// at a time.
EffectTestStep* g_step = nullptr;

// Thrown where the step must stop, and caught in parse(), read() and call_until_end(). An
// exception is used because the end-step service must not return to its caller.
struct StepEnded {
  int status;
};

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The token after `token`, from the step's text scanned once.
const ParserToken* test_next_token(void*, const ParserToken* token) {
  // The scan runs on the first request and its tokens are kept, so one step object serves one
  // program text. Both containers are deques because adding at the end leaves earlier elements in
  // place: the tokens point into the stored strings, and callers hold pointers to the tokens.
  if (token == nullptr) return nullptr;
  if (g_step->tokens.empty()) {
    qor::host::Scanner scanner(g_step->text);
    for (qor::host::ScannedToken t = scanner.next(); t.kind == qor::host::ScannedToken::kSymbol; t = scanner.next()) {
      const std::string& stored = g_step->token_texts.emplace_back(t.text);
      g_step->tokens.push_back(ParserToken{t.symbol, static_cast<int32_t>(stored.size()), stored.data(), t.value,
                                           t.line, t.column});
    }
  }
  auto after = std::upper_bound(g_step->tokens.begin(), g_step->tokens.end(), *token,
                                [](const ParserToken& c, const ParserToken& t) {
                                  return t.line > c.line || (t.line == c.line && t.column > c.column);
                                });
  return after == g_step->tokens.end() ? nullptr : &*after;
}

// Variables are numbered from 1 in data-set order, as in the parser's variable lists.
bool test_find_variable(void*, const char* name, std::int64_t length, std::int32_t* number) {
  // The name comes with a length and is not taken to end in a null byte. Case is ignored, and when
  // nothing matches *number is left as it was.
  std::string wanted = upper(std::string(name, static_cast<size_t>(length)));
  for (size_t i = 0; i < g_step->host.variables.size(); ++i) {
    if (upper(g_step->host.variables[i].name) == wanted) {
      *number = static_cast<std::int32_t>(i + 1);
      return true;
    }
  }
  return false;
}

bool test_variable_info(void*, std::int32_t number, const char** name, std::int32_t* length, std::int32_t* type) {
  // Numbers start at 1, so 0 and anything above the count are refused before indexing. The name
  // handed out points into host.variables and holds as long as that vector is not changed. Type 1
  // is numeric, 2 is character.
  if (number < 1 || number > static_cast<std::int32_t>(g_step->host.variables.size())) return false;
  const TestVariable& v = g_step->host.variables[static_cast<size_t>(number - 1)];
  *name = v.name.c_str();
  *length = static_cast<std::int32_t>(v.name.size());
  *type = v.numeric ? 1 : 2;
  return true;
}

// A null first or second name is left out of the list, so one entry serves forms with one name and
// with two. The numbers are appended to *out after success, and a failed expansion leaves it
// untouched.
bool test_expand(void* data_set, int operation, const char* first, std::int32_t first_length, const char* second,
                 std::int32_t second_length, std::vector<std::int32_t>* out) {
  std::vector<std::string> names;
  if (first != nullptr) names.emplace_back(first, static_cast<size_t>(first_length));
  if (second != nullptr) names.emplace_back(second, static_cast<size_t>(second_length));
  std::vector<int32_t> numbers;
  qor::host::VariableListError error;
  if (!qor::host::expand_variable_item(g_step->host, data_set, static_cast<qor::host::VariableForm>(operation), names,
                                       numbers, error))
    return false;
  for (int32_t n : numbers) out->push_back(n);
  return true;
}

void* test_reallocate(void* block, std::int64_t size) {
  void* grown = std::realloc(block, static_cast<size_t>(size));
  // The old entry is erased before the new one is written. When the block grows in place both
  // addresses are equal, and the other order would delete the record just made, so the destructor
  // would not free the block.
  if (block != nullptr) g_step->blocks.erase(block);
  g_step->blocks[grown] = static_cast<size_t>(size);
  return grown;
}

// Recorded in blocks like a reallocated one, so the destructor can free what the parser still
// holds when a step ends early.
void* test_allocate_zeroed(std::int64_t size) {
  void* block = std::calloc(1, static_cast<size_t>(size));
  g_step->blocks[block] = static_cast<size_t>(size);
  return block;
}

void test_release(void* block) {
  // Dropping the record along with the block keeps the destructor from freeing it a second time.
  g_step->blocks.erase(block);
  std::free(block);
}

// Each append copies the list into a new arena block that is one element longer. With two elements
// of 8 bytes it takes 24 bytes, copies 16 and writes the new element at offset 16. The old array
// is not released here, and slot->given is not changed.
std::int32_t test_list_append(OptionSlot* slot, const void* element, std::int32_t size) {
  std::int32_t count = slot->count;
  void* items = g_step->arena.allocate(static_cast<size_t>(count + 1) * static_cast<size_t>(size));
  // An empty slot may have no array yet, so nothing is copied from it.
  if (count > 0) std::memcpy(items, slot->items, static_cast<size_t>(count) * static_cast<size_t>(size));
  std::memcpy(static_cast<char*>(items) + count * size, element, static_cast<size_t>(size));
  slot->items = items;
  slot->count = count + 1;
  return 0;
}

// The result says equal (0) or different (1), ignoring case. It gives no order, so it cannot serve
// a sort.
int test_compare(const char* a, std::int64_t la, const char* b, std::int64_t lb) {
  return upper(std::string(a, static_cast<size_t>(la))) == upper(std::string(b, static_cast<size_t>(lb))) ? 0 : 1;
}

// Texts are taken by their length and numbers are written in decimal, joined in order, such as
// "4|dose". Without arguments the text is empty.
void test_message(std::int32_t catalog, std::int32_t number, const MessageArgument* args, int count) {
  std::string joined;
  for (int i = 0; i < count; ++i) {
    if (i > 0) joined += "|";
    joined += args[i].kind == MessageArgument::kText ? std::string(args[i].text, static_cast<size_t>(args[i].length))
                                                     : std::to_string(args[i].value);
  }
  g_step->messages.push_back({catalog, number, joined});
}

[[noreturn]] void test_end_step(std::int32_t status) { throw StepEnded{status}; }
void test_note(const char* text) { g_step->trace += std::string("NOTE: ") + text + "\n"; }

// Characters already on the current trace line. parse() and the end of a line set it back to 0.
int g_column = 0;
// Columns count from 1: on an empty line, column 5 adds four blanks and the text starts in the
// fifth place. Column 0, or one already passed, adds none, and the text follows directly.
void test_trace_text(const char* text, std::int64_t length, std::int32_t column) {
  while (g_column + 1 < column) {
    g_step->trace += ' ';
    ++g_column;
  }
  g_step->trace.append(text, static_cast<size_t>(length));
  g_column += static_cast<int>(length);
}
// Right-aligned: 7 in width 3 becomes two blanks and the digit. A longer number is written in
// full, and column 0 makes it follow the text before it.
void test_trace_integer(std::int64_t value, std::int32_t width) {
  std::string s = std::to_string(value);
  while (static_cast<int>(s.size()) < width) s = " " + s;
  test_trace_text(s.c_str(), static_cast<std::int64_t>(s.size()), 0);
}
// A fixed time keeps elapsed times out of the results.
double test_clock() { return 0.0; }

// Secondary inputs open when their member is one of the step's readable data sets.
std::int32_t test_open_data_set(void* input, void* request) {
  // The call is recorded before its outcome is known, so failed opens can be checked too. The
  // library is part of the recorded name but plays no role in the match: the input member is
  // tested first, then the readable ones, and 1 means not found.
  auto* r = static_cast<DataSetRequest*>(request);
  g_step->open_calls.push_back({input, std::string(r->library) + (r->library[0] ? "." : "") + r->member});
  if (r->member == g_step->input_member) return kOpenNamesTheInput;
  for (const std::string& name : g_step->readable_data_sets) {
    if (name == r->member) {
      r->data_set = &g_step->secondary_input_tag;
      return 0;
    }
  }
  return 1;
}

void test_prepare_reread(void* data_set, std::int32_t* count) {
  g_step->reread_data_sets.push_back(data_set);
  *count = static_cast<std::int32_t>(g_step->host.variables.size());
}

void test_trace_end_line() {
  g_step->trace += "\n";
  g_column = 0;
}

// The entries are matched by position, so a new or moved service must take the same place here as
// in EffectParseServices.
const EffectParseServices kTestServices = {
    test_next_token,  test_find_variable, test_variable_info,   test_expand,
    test_list_append, test_compare,   test_message,       test_end_step,        test_note,
    test_trace_text, test_trace_integer, test_trace_end_line, test_allocate_zeroed, test_reallocate,
    test_release,         test_clock,         test_open_data_set,   test_prepare_reread,
    nullptr,  // no line or text of a value that is not a number
};

// Runs before a statement's options are read, with its keyword in the holder that parse() attached
// to the descriptor. MODEL and RANDOM open new frames, while TEST, LSMEANS and the other users of
// MODEL's effects go back to its frame. Statements such as CLASS and EFFECT leave the current
// frame alone.
std::int32_t hook_begin(ParseContext* context) {
  // An earlier error stops the step here, before the next statement can open a frame.
  if (context->parse_status != 0) throw StepEnded{2000};
  std::string keyword = upper(std::string(g_step->holder.data, static_cast<size_t>(g_step->holder.length)));
  bool uses_model = keyword.rfind("CON", 0) == 0 || keyword.rfind("EST", 0) == 0 || keyword.rfind("TEST", 0) == 0 ||
                    keyword.rfind("LSM", 0) == 0;
  if (keyword.rfind("MODEL", 0) == 0) {
    g_step->model_frame = open_effect_list_frame(g_step->name_limit, 1);
    g_step->frames.push_back(g_step->model_frame);
  } else if (keyword.rfind("RANDOM", 0) == 0 || uses_model) {
    if (g_step->model_frame == nullptr) {
      // Recorded straight into the list, not through test_message, so the argument is the bare
      // keyword.
      g_step->messages.push_back({856, 125, keyword});
      throw StepEnded{2000};
    }
    if (uses_model) {
      context->frame = g_step->model_frame;
    } else {
      EffectListFrame* frame = open_effect_list_frame(g_step->name_limit, 1);
      frame->random_statement = 1;
      g_step->frames.push_back(frame);
    }
  }
  return 0;
}

std::int32_t hook_end(ParseContext* context) {
  if (context->parse_status != 0) throw StepEnded{2000};
  // A limit of 0 means that the procedure statement has not been finished yet. After the first
  // statement the limit is set, and later calls return here.
  if (g_step->name_limit != 0) return 0;
  const StatementNode* procedure = context->first_statement;
  g_step->name_limit = 20;
  constexpr int kNamelen = statement_names::proc::kSlotNamelen;
  if (procedure != nullptr && procedure->options[kNamelen].given)
    g_step->name_limit = static_cast<int>(procedure->options[kNamelen].value);
  // Opened after NAMELEN= has been read, because the frame is given its limit when it is opened:
  // 20 by default, 40 with namelen=40.
  g_step->frames.push_back(open_effect_list_frame(g_step->name_limit, 1));
  return 0;
}

}  // namespace

// The module is handed the address of the context member, so the object must stay where it was
// built while it is in use.
EffectTestStep::EffectTestStep() {
  g_step = this;
  install_parse_services(&kTestServices);
  set_effect_parse_context(&context);
}

// Other exceptions pass through to the test framework, so they are not mistaken for an ended step.
int EffectTestStep::call_until_end(const std::function<void()>& body) {
  try {
    body();
  } catch (const StepEnded& e) {
    ended_status = e.status;
    return e.status;
  }
  return 0;
}

// When the parse ended the step, state stays null and the caller must look at the status first. A
// nonzero parse status without such an end still lets the statements be read, and is returned
// afterwards.
int EffectTestStep::read(const std::string& statements) {
  int status = parse(statements);
  if (ended_status != 0) return ended_status;
  // The record starts as zero bytes and gets its defaults before the statements are read into it.
  // The destructor releases it with free, so it has to come from calloc.
  state = static_cast<ProcState*>(std::calloc(1, sizeof(ProcState)));
  set_option_defaults(state->options, state->work);
  try {
    read_statements(state->options, state->work, state->status, &context);
  } catch (const StepEnded& e) {
    ended_status = e.status;
    return e.status;
  }
  return status;
}

EffectTestStep::~EffectTestStep() {
  std::free(state);
  // Blocks that the parser released itself are no longer in the map, so what is freed here is what
  // remained.
  for (auto& [block, size] : blocks) std::free(block);
  install_parse_services(nullptr);
  set_effect_parse_context(nullptr);
  g_step = nullptr;
}

// Returns the status of an ended step, or otherwise the parse status. ended_status is set in the
// first case alone, which is how read() tells them apart.
int EffectTestStep::parse(const std::string& statements, bool semantic_trace) {
  // Most tests leave out the procedure statement, and one is put in front for them. Text starting
  // with lower-case "tovarin" is taken as it is, for options such as namelen=40.
  text = statements.rfind("tovarin", 0) == 0 ? statements : "tovarin data=trial; " + statements;
  fill_grammar_descriptor(descriptor);
  // Set after the descriptor is filled, so filling it cannot replace the pointer. hook_begin reads
  // the keyword from this holder.
  descriptor.text_holder = &holder;
  context.trace_semantic = semantic_trace ? 1 : 0;
  ParserHooks hooks{};
  hooks.begin_statement = hook_begin;
  hooks.end_statement = hook_end;
  g_column = 0;
  try {
    qor::host::ParseOutcome outcome;
    qor::host::parse_step_statements(descriptor, context, 0, &hooks, text, host, arena, outcome);
  } catch (const StepEnded& e) {
    ended_status = e.status;
    return e.status;
  }
  return context.parse_status;
}

// Counts from 0, where 0 is the procedure statement. A number past the last statement gives null.
const StatementNode* EffectTestStep::node(int n) const {
  const StatementNode* s = context.first_statement;
  while (s != nullptr && n-- > 0) s = s->next;
  return s;
}

// Finds the first statement with the keyword, compared with case, so callers write it in capitals.
// Later statements of the same kind are reached through node().
const StatementNode* EffectTestStep::statement(const char* keyword) const {
  for (const StatementNode* s = context.first_statement; s != nullptr; s = s->next)
    if (std::strcmp(s->keyword, keyword) == 0) return s;
  return nullptr;
}

// A statement that is absent and a slot that was not given both yield an empty list, so tests
// check the size before indexing.
std::vector<const ParsedEffect*> EffectTestStep::effects(const char* keyword, int slot) const {
  std::vector<const ParsedEffect*> out;
  const StatementNode* n = statement(keyword);
  if (n == nullptr || !n->options[slot].given) return out;
  auto* const* entries = static_cast<ParsedEffect* const*>(n->options[slot].items);
  for (int i = 0; i < n->options[slot].count; ++i) out.push_back(entries[i]);
  return out;
}

std::vector<std::string> EffectTestStep::effect_names(const char* keyword, int slot) const {
  std::vector<std::string> out;
  for (const ParsedEffect* e : effects(keyword, slot)) out.emplace_back(e->name, e->name_length);
  return out;
}

// Needs a parse that has stored the procedure statement. The slot holds variable numbers counted
// from 1, hence the subtraction before indexing.
std::vector<std::string> EffectTestStep::continuous_names() const {
  std::vector<std::string> out;
  const OptionSlot& s = context.first_statement->options[statement_names::proc::kSlotContinuousVariables];
  if (!s.given) return out;
  for (int i = 0; i < s.count; ++i)
    out.push_back(host.variables[static_cast<size_t>(static_cast<const int32_t*>(s.items)[i] - 1)].name);
  return out;
}

// Walks the chain of the frame that is current after the last statement, which need not be the
// MODEL's.
std::vector<std::string> EffectTestStep::chain_names() const {
  std::vector<std::string> out;
  if (context.frame == nullptr) return out;
  for (const ParsedEffect* e = frame_of(&context)->chain.head; e != nullptr; e = e->next)
    out.emplace_back(e->name, e->name_length);
  return out;
}

std::string EffectTestStep::message_ids() const {
  std::string out;
  for (const RecordedMessage& m : messages) {
    if (!out.empty()) out += " ";
    out += std::to_string(m.catalog) + "/" + std::to_string(m.number);
  }
  return out;
}
