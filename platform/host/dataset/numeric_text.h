// Numbers as text in data-set files: reading a field (bit-exact, with the missing-value
// forms) and writing a double in the shortest form that reads back to the same bits.
#pragma once

#include <string>
#include <string_view>

namespace qor::host::dataset {

enum class NumericField {
  kNumber,   // a number: decimal, or "inf" / "-inf" (any case)
  kMissing,  // "", ".", "._", ".A" to ".Z" (any case): a host missing value
  kText,     // anything else
};

// Classifies a field (blanks around it are ignored) and, unless it is text, stores its value:
// the nearest double for a number, the matching host missing value otherwise.
NumericField parse_numeric_field(std::string_view field, double& value);

// Appends the shortest text that reads back as `value`, a whole number below 1e16 in size in
// full, without an exponent: nothing (an empty field) for the ordinary missing value, ".A" ..
// ".Z" / "._" for the special ones, "-0" for negative zero, "inf" and "-inf".
void append_number_text(std::string& out, double value);

// The missing-value text of a missing `value` ("." / "._" / ".A" .. ".Z").
std::string missing_text(double value);

}  // namespace qor::host::dataset
