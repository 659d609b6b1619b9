// Expansion of one variable-list item into data-set variable numbers: a name, a numbered
// range (x1-x3), positional ranges (a--c, a-NUMERIC-c, a-CHARACTER-c), a name prefix
// (x:), and _NUMERIC_, _CHARACTER_, _ALL_. Positional forms follow data-set order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parser_messages.h"
#include "qor/host/parser/statement_parser.h"

namespace qor::host {

// Item forms as action 10 numbers them.
enum class VariableForm : int {
  kName = 1,
  kNumberedRange = 2,
  kPositionalRange = 3,
  kNumericRange = 4,
  kCharacterRange = 5,
  kPrefix = 6,
  kAllNumeric = 7,
  kAllCharacter = 8,
  kAll = 9,
};

struct VariableListError {
  ParserMessage id;
  std::vector<std::string> args;
};

// Appends the variable numbers (positions in `data_set`, counted from 1) of one item to `out`.
// Returns false with `error` filled when a name is unknown or the item is malformed.
bool expand_variable_item(ParserHost& host, void* data_set, VariableForm form,
                          const std::vector<std::string>& names, std::vector<int32_t>& out,
                          VariableListError& error);

}  // namespace qor::host
