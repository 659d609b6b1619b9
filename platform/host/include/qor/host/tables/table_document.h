// The in-memory document that the stand-in table system builds from the protocol: per
// step and BY group, the tables, factoids, groups and notes in the order they were
// closed. Cells are typed and doubles are kept raw; renderers read only this document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor::tables {

// One cell: empty, a raw double (missing values included), an integer or a text.
using TableCell = std::variant<std::monostate, double, std::int64_t, std::string>;

struct DocColumn {
  std::string name;             // column name (138), or the CLASS variable's name
  std::string label;            // label (296), or the CLASS variable's label or name
  std::string template_column;  // template column name (339), may be empty
  bool numeric = false;         // "num" or "char"
  std::string format;           // declared or template format, e.g. "BEST8.", "PVALUE6.4", "$12."
  bool hidden = false;          // hidden by the template, or not printed by the procedure's choice
  bool class_values = false;    // shows the values of a CLASS variable
  char justify = 0;             // 'L', 'R', 'C' from the template; 0 numbers right, text left
};

struct DocDynamic {
  std::string name;
  std::variant<std::int64_t, std::string> value;
};

// A header over a run of columns: its text and the first and last column it spans (indexes
// into the table's columns).
struct DocSpanningHeader {
  std::string label;
  std::size_t first = 0;
  std::size_t last = 0;
};

struct DocTable {
  std::string name;
  std::string template_name;
  std::string title;
  std::vector<std::string> headings;  // further headings (310)
  std::vector<DocColumn> columns;
  std::vector<std::vector<TableCell>> rows;
  std::vector<DocDynamic> dynamics;
  std::vector<DocSpanningHeader> spanning_headers;  // from the template, set when it is bound
  // The hidden column whose cells steer the rows: "-" draws a rule before its row.
  std::optional<std::size_t> rule_column;
  bool incomplete = false;  // the step ended before the table's output was closed
};

struct DocFactoidRow {
  std::string label;
  TableCell value;
};

struct DocFactoid {
  std::string name;
  std::string template_name;
  std::string title;
  std::string label;
  std::vector<std::string> headings;
  std::vector<DocFactoidRow> rows;
};

// A status text handed to the manager (for instance the convergence status).
struct DocNote {
  char code = ' ';
  std::string text;
};

struct DocItem;

struct DocGroup {
  std::string name;
  std::string label;       // label (296); empty: the name is shown
  std::string group_kind;  // kind of a subgroup (288), e.g. "ConstructedEffect"
  std::vector<DocItem> items;
};

struct DocItem {
  std::variant<DocTable, DocFactoid, DocGroup, DocNote> content;
};

struct ByValue {
  std::string name;
  TableCell value;
};

struct DocByGroup {
  std::optional<std::vector<ByValue>> by;  // null without a BY statement
  std::vector<DocItem> items;
};

struct DocLogEntry {
  int catalog = 0;
  int number = 0;
  std::string severity;  // "NOTE", "WARNING" or "ERROR"
  std::string text;
};

struct DocStep {
  std::string procedure;
  int status = 0;
  std::vector<DocLogEntry> log;
  std::vector<DocByGroup> groups;
  std::string data_set;  // the input data set the statements named, as written ("" none)
  // False for a statement between the steps that the runner refused (an OPTIONS statement):
  // an entry of its own that holds its messages and status, but no step of the program.
  bool procedure_step = true;
};

struct TableDocument {
  std::vector<DocStep> steps;
};

}  // namespace qor::tables
