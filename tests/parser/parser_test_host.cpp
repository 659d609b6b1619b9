// The parser test fixture: data set "trial" with variables y, a, b, c, x1-x3, s, p, r, e,
// cl, name (character), dose, t; the log and slot readers.
#include "parser_test_host.h"

#include <cctype>
#include <cstring>

using namespace qor::abi;

TestParserHost::TestParserHost() {
  // The order is part of the tests: the parser stores a variable as its position in this list
  // counting from 1, so b is 3 and dose is 14, and a variable put in before them changes those
  // expected numbers. The one character variable is name.
  variables = {{"y", true},  {"a", true},  {"b", true},  {"c", true},     {"x1", true},
               {"x2", true}, {"x3", true}, {"s", true},  {"p", true},     {"r", true},
               {"e", true},  {"cl", true}, {"name", false}, {"dose", true}, {"t", true}};
}

void* TestParserHost::open_data_set(const std::string& name, const std::string& options, int direction) {
  // Recorded before any check and in the caller's spelling, so refused requests are listed too.
  opened.push_back(name + "|" + options + "|" + std::to_string(direction));
  std::string up = name;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (direction == qor::host::kNameSecondaryInput) {
    // A deque keeps the addresses of its elements when more are added at the end, so request
    // pointers already returned stay good.
    DataSetRequest& request = requests.emplace_back();
    // With the whole record zeroed, copying at most size minus one characters leaves a terminating
    // zero; a longer name is cut.
    std::memset(&request, 0, sizeof request);
    const size_t dot = name.find('.');
    const std::string library = dot == std::string::npos ? "" : name.substr(0, dot);
    const std::string member = dot == std::string::npos ? name : name.substr(dot + 1);
    std::strncpy(request.library, library.c_str(), sizeof request.library - 1);
    std::strncpy(request.member, member.c_str(), sizeof request.member - 1);
    return &request;
  }
  // An input exists only as trial or work.trial, in any letter case; null is how this host reports
  // that it cannot be opened. An output is accepted under any name.
  if (direction == 1 && up != "WORK.TRIAL" && up != "TRIAL") return nullptr;
  return direction == 1 ? static_cast<void*>(&input_tag) : static_cast<void*>(&output_tag);
}

void* TestParserHost::default_data_set(int direction) {
  if (direction == 1) return has_default_input ? &input_tag : nullptr;
  return &output_tag;
}

int TestParserHost::variable_count(void*) { return static_cast<int>(variables.size()); }
std::string TestParserHost::variable_name(void*, int i) { return variables[i].name; }
bool TestParserHost::variable_is_numeric(void*, int i) { return variables[i].numeric; }

void ParsedStep::parse(const std::string& text, int trace_level) {
  fill_grammar_descriptor(descriptor);
  qor::host::parse_step_statements(descriptor, context, trace_level, nullptr, text, host, arena, outcome);
}

const StatementNode* ParsedStep::node(int n) const {
  // The loop tests the old value of n: 0 stays on the first node, 1 moves once, and a walk past
  // the end gives null.
  const StatementNode* s = context.first_statement;
  while (s && n-- > 0) s = s->next;
  return s;
}

const StatementNode* ParsedStep::last_node() const {
  const StatementNode* s = context.first_statement;
  while (s && s->next) s = s->next;
  return s;
}

std::string ParsedStep::log_text() const {
  std::string out;
  for (const std::string& l : host.log) out += l + "\n";
  return out;
}

std::vector<int> slot_ints(const StatementNode& n, int slot) {
  const OptionSlot& s = n.options[slot];
  // A slot not given yields an empty vector, the same as a given slot with no items.
  if (!s.given) return {};
  const int32_t* v = static_cast<const int32_t*>(s.items);
  return std::vector<int>(v, v + s.count);
}

std::vector<double> slot_doubles(const StatementNode& n, int slot) {
  const OptionSlot& s = n.options[slot];
  if (!s.given) return {};
  const double* v = static_cast<const double*>(s.items);
  return std::vector<double>(v, v + s.count);
}

std::vector<std::string> slot_texts(const StatementNode& n, int slot) {
  std::vector<std::string> out;
  for (int i = 0; i < (n.options[slot].given ? n.options[slot].count : 0); ++i) {
    int len = 0;
    const char* t = qor::host::list_item_text(&n.options[slot], i, &len);
    out.emplace_back(t, static_cast<size_t>(len));
  }
  return out;
}

std::vector<std::string> slot_names(const StatementNode& n, int slot) {
  std::vector<std::string> out;
  if (!n.options[slot].given) return out;
  for (auto* b = static_cast<const NameListBlock*>(n.options[slot].items); b; b = b->next) {
    // Each block holds the items up to its last index.
    const uint8_t* p = b->items;
    // last_index counts over the whole chain, not within a block, so a block starts at the number
    // of names already read: if the first ends at index 2, three names are out and the next begins
    // at 3.
    int first = out.empty() ? 0 : static_cast<int>(out.size());
    for (int i = first; i <= b->last_index; ++i) {
      out.emplace_back(reinterpret_cast<const char*>(p + 1), p[0]);
      // An item is a length byte followed by that many characters, so abc takes four bytes.
      p += 1 + p[0];
    }
  }
  return out;
}

std::vector<int> set_bits(const StatementNode& n) {
  std::vector<int> out;
  for (int b = 0; b < kStatementBitBytes * 8; ++b)
    if (statement_bit(n, b)) out.push_back(b);
  return out;
}
