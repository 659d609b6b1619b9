// Display formats of table cells: BEST w, D w.s (significant digits), PVALUE w.d,
// fixed w.d and character $w, and the texts of the special missing values. Used by the
// listing and HTML renderers; the JSON form keeps raw values instead.
#pragma once

#include <string>
#include <string_view>

#include "qor/host/tables/table_document.h"

namespace qor::tables {

enum class FormatKind { kBest, kSignificant, kPValue, kFixed, kChar };

struct DisplayFormat {
  FormatKind kind = FormatKind::kBest;
  int width = 12;
  int decimals = 0;  // D: significant digits; PVALUE and fixed: decimals
};

// Parses "BEST8.", "D12.6", "PVALUE6.4", "7.2", "$10."; anything else gives BEST12.
DisplayFormat parse_format(std::string_view text);

// The text of a number under a format; missing values (any NaN) and infinities give
// their display text. `in_class_cell` shows ._ as blank.
std::string format_number(double value, const DisplayFormat& format, bool in_class_cell = false);

// The display text of a missing value or infinity: "." "_" ".A"->"Avg" ".I"->"Infty"
// ".M"->"-Infty", other letters as the letter; ._ is blank in CLASS cells.
std::string missing_display_text(double value, bool in_class_cell);

// The JSON spelling of a missing value or infinity: ".", "._", ".A" ... ".Z".
std::string missing_code(double value);

// The display text of any cell under a column's format.
std::string format_cell(const TableCell& cell, const DocColumn& column);

}  // namespace qor::tables
