// The debug view of parsed statements (qor parse): every node with its keyword, set option
// bits and given slots. Lists print their elements; variables also their names.
#include <cmath>
#include <cstdio>
#include <ostream>

#include "qor/host/parser/statement_parser.h"

namespace qor::host {
namespace {

using namespace qor::abi;

// A NaN prints as a single dot. Other values get 15 significant digits, so 0.1 prints as 0.1 and
// not as 0.10000000000000001; the text is for reading and need not convert back to the same
// double.
std::string number_text(double v) {
  if (std::isnan(v)) return ".";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// The slot does not say what it holds, so `content` selects how `items` is cast and must match
// what was stored there. `data_set` may be null; variable lists then print bare numbers.
void dump_slot(std::ostream& out, int index, const OptionSlot& s, int content, ParserHost& host,
               void* data_set) {
  out << "  slot " << index << ": ";
  switch (content) {
    case 0:
      out << number_text(s.value);
      break;
    case kSlotDataSet:
      out << "data set" << (s.handle ? "" : " (none)");
      break;
    case kSlotText:
      out << "'" << static_cast<const char*>(s.items) << "'";
      break;
    case 1:
    case 3: {
      const char* what = content == 3 ? "variables" : "integers";
      out << what << " [";
      for (int i = 0; i < s.count; ++i) {
        int32_t v = static_cast<const int32_t*>(s.items)[i];
        out << (i ? " " : "") << v;
        // List values count from 1 but variable_name takes a position from 0, so 3 asks for
        // position 2. The range test keeps a number outside the data set from being looked up; it
        // prints without a name.
        if (data_set && v >= 1 && v <= host.variable_count(data_set) && content == 3)
          out << "=" << host.variable_name(data_set, v - 1);
      }
      out << "]";
      break;
    }
    case 4:
      out << "numbers [";
      for (int i = 0; i < s.count; ++i) out << (i ? " " : "") << number_text(static_cast<const double*>(s.items)[i]);
      out << "]";
      break;
    case 5:
      out << "texts [";
      for (int i = 0; i < s.count; ++i) {
        int len = 0;
        const char* t = list_item_text(&s, i, &len);
        out << (i ? " " : "") << "'" << std::string(t, static_cast<size_t>(len)) << "'";
      }
      out << "]";
      break;
    case 9: {
      out << "names [";
      // The index runs on across blocks because last_index counts from the start of the whole
      // list. With last_index 2 and then 4, the first block gives items 0 to 2 and the second 3
      // and 4.
      int i = 0;
      for (auto* b = static_cast<const NameListBlock*>(s.items); b; b = b->next) {
        const uint8_t* p = b->items;
        // Each item is a length byte followed by that many characters, so a three-letter name
        // advances p by 4.
        for (; i <= b->last_index; ++i, p += 1 + p[0])
          out << (i ? " " : "") << std::string(reinterpret_cast<const char*>(p + 1), p[0]);
      }
      out << "]";
      break;
    }
    case 15:
      out << "effects (" << s.count << ")";
      break;
    default:
      out << "list of kind " << content << " (" << s.count << ")";
  }
  out << "\n";
}

}  // namespace

void dump_statements(std::ostream& out, const ParseContext& context, const ParseOutcome& outcome,
                     ParserHost& host, void* data_set) {
  int n = 0;
  for (const StatementNode* node = context.first_statement; node; node = node->next) {
    out << "statement " << ++n << ": " << node->keyword << " (" << node->slot_count << " slots)\n";
    std::string bits;
    for (int b = 0; b < kStatementBitBytes * 8; ++b)
      if (statement_bit(*node, b)) bits += " " + std::to_string(b);
    if (!bits.empty()) out << "  bits:" << bits << "\n";
    for (int i = 0; i < node->slot_count; ++i) {
      const OptionSlot& s = node->options[i];
      if (!s.given) continue;
      // The map is keyed by slot address, so `s` has to stay a reference into the node: a copy
      // would not be found. A given slot without an entry is printed as a plain number.
      auto it = outcome.slot_contents.find(&s);
      dump_slot(out, i, s, it == outcome.slot_contents.end() ? 0 : it->second, host, data_set);
    }
  }
  if (!outcome.by_variables.empty()) {
    out << "BY order:";
    for (const ByVariable& v : outcome.by_variables) out << " " << v.number << (v.descending ? " descending" : "");
    out << (outcome.by_notsorted ? " (notsorted)" : "") << "\n";
  }
}

}  // namespace qor::host
