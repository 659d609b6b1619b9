// The parser's numbered messages (catalog 176, also listed in catalog/parser.tsv) and
// their formatting into log lines.
#pragma once

#include <string>
#include <vector>

namespace qor::host {

enum class ParserMessage : int {
  kSyntaxError = 1,
  kInvalidToken = 2,
  kOutOfRange = 3,
  kNotFirst = 4,
  kSecondProcedure = 5,
  kVariableNotFound = 6,
  kBadVariableRange = 7,
  kNoVariables = 8,
  kNoDataSet = 9,
  kDataSetNotOpened = 10,
  kListTooLong = 11,
  kBadNumberRange = 12,
  kStepNotSupported = 13,
  kSlotOutOfRange = 14,
  kMissingSemicolon = 15,
  kBitOutOfRange = 16,
  kRepaired = 17,
  kReadAs = 18,
  kStatementNameAsVariable = 19,
  kUnknownOption = 20,
  kModelFormula = 21,
  kOptionWithoutSlash = 22,
  kClassAfterEffects = 2400,
  kPlusBetweenEffects = 2401,
  kRandomTermOfR = 2402,
  kInteractionOfR = 2403,
  kDataSetNameWithDash = 2404,
  kNumberRunOn = 2405,
  kNotAValue = 2406,
  kPrefixListBeforeName = 2407,
  kCannotStartStatement = 2420,
  kCharacterNotValid = 2421,
  kLsmeansAdjust = 2770,
};

inline constexpr int kParserCatalog = 176;

// "ERROR 176-n: text" with the %s markers of the message replaced by `args` in order.
std::string format_parser_message(ParserMessage id, const std::vector<std::string>& args);

// Severity word and text pattern of a message as the catalog lists them.
const char* parser_message_severity(ParserMessage id);
const char* parser_message_text(ParserMessage id);

}  // namespace qor::host
