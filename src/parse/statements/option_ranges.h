// The range of every numeric option value the statements take, and the one check that holds
// each given value to its range. Runs once per step, after the parse and before any reader
// looks at a statement or a data set is read.
#pragma once

#include <cstdint>
#include <span>

#include "qor/abi/parser.h"

// What a row of the table lets through besides its bounds, and what it applies to.
enum OptionRangeFlags : std::uint8_t {
  kRangeLowOpen = 0x01,    // the lower bound itself is outside
  kRangeHighOpen = 0x02,   // the upper bound itself is outside
  kRangeMissingOk = 0x04,  // a missing value is allowed (it keeps the default)
  kRangeValueOnly = 0x08,  // only a single value of the slot (a list there has a row of its own)
  kRangeListOnly = 0x10,   // only the values of a list in the slot
};

// One numeric option: where the parser stores it and the values its meaning allows.
struct OptionRange {
  const char* record;     // keyword prefix of the statement node that holds the slot
  const char* statement;  // the statement a user wrote it in (CLASS options sit in the procedure's)
  const char* option;     // the option as the message names it
  int slot;               // slot of the statement record
  double low, high;       // the bounds
  std::uint8_t flags;     // OptionRangeFlags
  std::int32_t max_values = 0;  // the most values a list may hold (0: the parser's own limit)
};

// The table, in statement order.
std::span<const OptionRange> option_ranges();

// True when `v` lies in the row's range.
bool value_in_range(const OptionRange& range, double v);

// Checks every given value of every statement of the step against its row. The first value
// outside gets its message (the option, the value and the range) and ends the step with the
// parse failure status, as does a list longer than its row allows.
void check_option_ranges(const qor::abi::StatementNode* head);
