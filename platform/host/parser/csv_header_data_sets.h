// The parser's fallback data-set access until the data-set service provides its own:
// a data set NAME or LIB.NAME is the file NAME.csv in the --data folder, its variables the
// header fields, numeric when the first data row's field reads as a number or is empty.
#pragma once

#include "qor/host/parser/parser_service.h"

namespace qor::host {

const ParserDataSetAccess& csv_header_data_set_access();

}  // namespace qor::host
