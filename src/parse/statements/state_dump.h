// The step's options, the work fields the readers set and the statement records after
// reading, as JSON: what `qor parse
// --state` shows users and tests. Effect names come from the parsed effects, variable
// names from the look-up data set.
#pragma once

#include <string>

struct StepOptions;
struct GroupWork;

std::string format_statement_state_json(const StepOptions& options, const GroupWork& work);
