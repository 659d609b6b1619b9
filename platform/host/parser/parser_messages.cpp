// Texts of the parser's messages; catalog/parser.tsv lists the same rows for the host's
// message catalog, and a test keeps the two in step.
#include "parser_messages.h"

#include <array>

#include "qor/host/parser/statement_parser.h"

namespace qor::host {
namespace {

// Turns a message number and its arguments into one log line, from a constant table of severities
// and text patterns. Each public function goes through the same table lookup: two hand out a row's
// strings unformatted, one fills the pattern, and the host's default way of issuing a message
// formats the line and passes it to the log. The table is fixed at compile time and nothing here
// writes shared state, so the functions can be called in any order.
struct MessageRow {
  ParserMessage id;
  const char* severity;
  const char* text;
};

// The %s markers are filled by position, so changing their order in a text means changing the
// callers' arguments too, and a value wanted twice needs two markers and two arguments. No text
// has more than six markers, the number RuntimeParserHost::issue_message passes on; a seventh
// would get no value there. Keep the array size equal to the number of rows: with too few rows,
// the spare entries would hold id 0 and null strings.
constexpr std::array<MessageRow, 33> kRows = {{
    {ParserMessage::kSyntaxError, "ERROR",
     "Syntax error in the %s statement at \"%s\", expecting one of: %s."},
    {ParserMessage::kInvalidToken, "ERROR", "In the %s statement: %s"},
    {ParserMessage::kOutOfRange, "ERROR",
     "The value %s given for %s in the %s statement is out of range: it must be %s."},
    {ParserMessage::kNotFirst, "ERROR",
     "The %s statement comes before the TOVARIN statement, which must be first."},
    {ParserMessage::kSecondProcedure, "ERROR", "Only one TOVARIN statement is allowed in a step."},
    {ParserMessage::kVariableNotFound, "ERROR", "Variable %s is not in the input data set."},
    {ParserMessage::kBadVariableRange, "ERROR", "The variable list %s is not valid: %s."},
    {ParserMessage::kNoVariables, "ERROR", "The variable list %s names no variable of the input data set."},
    {ParserMessage::kNoDataSet, "ERROR",
     "No input data set is open: name one with DATA= in the TOVARIN statement."},
    {ParserMessage::kDataSetNotOpened, "ERROR", "The data set %s cannot be opened."},
    {ParserMessage::kListTooLong, "ERROR", "The number list of the %s statement has more than %s values."},
    {ParserMessage::kBadNumberRange, "ERROR", "The number range %s in the %s statement is not valid: %s."},
    {ParserMessage::kStepNotSupported, "ERROR",
     "A BY step given as %s is not supported in a number list of the %s statement."},
    {ParserMessage::kSlotOutOfRange, "ERROR",
     "Internal grammar fault: the %s statement has %s option slots but an action writes slot %s."},
    {ParserMessage::kMissingSemicolon, "ERROR", "The last statement is not ended by \";\"."},
    {ParserMessage::kBitOutOfRange, "ERROR",
     "Internal grammar fault: an action of the %s statement sets option bit %s; a statement has %s bits."},
    {ParserMessage::kRepaired, "NOTE", "The %s statement is read on as if %s."},
    {ParserMessage::kReadAs, "NOTE", "The %s statement as read: %s"},
    {ParserMessage::kStatementNameAsVariable, "ERROR",
     "Variable %s is not in the input data set; %s is the name of a statement, so a semicolon may be missing before it."},
    {ParserMessage::kUnknownOption, "ERROR", "%s is not an option of the %s statement; its options are: %s."},
    {ParserMessage::kModelFormula, "ERROR",
     "The character \"~\" is not valid in the MODEL statement: the model is written y = Days, and random terms such as (Days | Subject) go in a RANDOM statement (random intercept Days / subject=Subject)."},
    {ParserMessage::kOptionWithoutSlash, "ERROR",
     "Syntax error in the %s statement at \"%s\": %s is an option of this statement, and options follow a slash after the effects (... / %s)."},
    {ParserMessage::kClassAfterEffects, "ERROR",
     "The %s statement must come before the %s statement, which names effects: move it above the %s statement."},
    {ParserMessage::kPlusBetweenEffects, "ERROR",
     "Syntax error in the %s statement at \"+\": effects are separated by blanks, not joined with + as in R (model y = a b for R's y ~ a + b)."},
    {ParserMessage::kRandomTermOfR, "ERROR",
     "The RANDOM statement does not read R's random term %s: write %s."},
    {ParserMessage::kInteractionOfR, "ERROR",
     "Syntax error in the %s statement at \"%s\": an interaction, R's %s, is written %s here."},
    {ParserMessage::kDataSetNameWithDash, "ERROR",
     "The data set name %s is not valid, since a name holds only letters, digits and underscores: rename the file %s.csv to %s.csv, say, and write data=%s."},
    {ParserMessage::kNumberRunOn, "ERROR",
     "Syntax error in the %s statement at \"%s\": write %s(%s), with the number in parentheses."},
    {ParserMessage::kNotAValue, "ERROR",
     "%s is not a value of %s= in the %s statement; its values are: %s."},
    {ParserMessage::kPrefixListBeforeName, "NOTE",
     "In the %s statement, %s: is the list of the variables whose names begin with %s, and %s an effect of its own; an interaction, R's %s, is written %s."},
    {ParserMessage::kCannotStartStatement, "ERROR", "%s at %s cannot start a statement%s."},
    {ParserMessage::kCharacterNotValid, "ERROR", "%s at %s is not valid in the %s statement%s."},
    {ParserMessage::kLsmeansAdjust, "ERROR",
     "ADJUST is not an option of the LSMEANS statement: the p-values of LS-mean differences are not adjusted for multiple comparisons here (as R's emmeans gives them with adjust = \"none\"); its options are: %s."},
}};

// Searches by id and not by index, because the numbers have gaps: 22 is followed by 2400.
const MessageRow& row_of(ParserMessage id) {
  for (const MessageRow& r : kRows)
    if (r.id == id) return r;
  // An id without a row gets the syntax error row, so callers always have non-null strings to work
  // with.
  return kRows[0];
}

}  // namespace

// Both pointers refer to string literals, so they stay valid for the whole run and must not be
// freed.
const char* parser_message_severity(ParserMessage id) { return row_of(id).severity; }
const char* parser_message_text(ParserMessage id) { return row_of(id).text; }

// Default for hosts that don't override it; RuntimeParserHost does, and sends the number and
// arguments to the host catalog instead.
void ParserHost::issue_message(int number, const std::vector<std::string>& args) {
  write_log(format_parser_message(static_cast<ParserMessage>(number), args));
}

std::string format_parser_message(ParserMessage id, const std::vector<std::string>& args) {
  const MessageRow& r = row_of(id);
  // The number printed is the caller's id, not the row's, so an id that fell back to the first row
  // still shows its own number. kVariableNotFound with "Days" gives "ERROR 176-6: Variable Days is
  // not in the input data set."
  std::string out = std::string(r.severity) + " " + std::to_string(kParserCatalog) + "-" +
                    std::to_string(static_cast<int>(id)) + ": ";
  size_t next_arg = 0;
  for (const char* p = r.text; *p; ++p) {
    // Reading p[1] stays in bounds, since at the last character it is the terminating null. A %
    // without an s after it is copied as it stands.
    if (p[0] == '%' && p[1] == 's') {
      // With too few arguments the remaining markers vanish from the line; surplus arguments are
      // ignored. Inserted text is not scanned again, so a %s inside an argument is kept literally.
      if (next_arg < args.size()) out += args[next_arg++];
      // Steps onto the s; the loop's own increment then moves past it.
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

}  // namespace qor::host
