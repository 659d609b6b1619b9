// Format instances ("zqefmt"): a variable's format bound into a small record that formats one
// value at a time. Each worker thread takes its own instance per variable; an instance holds
// no state between calls, so instances of one variable can run on many threads at once.
#pragma once

#include "dataset/data_table.h"
#include "qor/abi/dataset.h"

namespace qor::host::dataset {

// A new instance for `column` (owned by the caller; free with release_format_instance).
FormatInstance* create_format_instance(const Column& column);

void release_format_instance(FormatInstance* instance);

}  // namespace qor::host::dataset
