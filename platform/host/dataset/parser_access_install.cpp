// Hands the statement parser the data-set service's access routines (parser_access.h). A
// build without the parser service has nothing to install.

#include "dataset/parser_access.h"

#if defined(QOR_HOST_HAS_PARSER_SERVICE)
#include "qor/host/parser/parser_service.h"

namespace qor::host::dataset {

namespace {

const qor::host::ParserDataSetAccess kParserAccess = {
    &parser_open_data_set, &parser_default_data_set, &parser_variable_count, &parser_variable_name,
    &parser_variable_is_numeric, &parser_variable_first_text};

}  // namespace

void install_parser_access() { qor::host::host_set_parser_data_set_access(&kParserAccess); }

}  // namespace qor::host::dataset

#else

namespace qor::host::dataset {

void install_parser_access() {}

}  // namespace qor::host::dataset

#endif
