// Outcome of a data-set service call: a message number of the host's data-set catalog with
// its arguments, or success. The texts live in platform/host/catalog/dataset.tsv; callers
// that end a step hand the number and arguments to the host's message service.
#pragma once

#include <string>
#include <vector>

namespace qor::host::dataset {

inline constexpr int kDataSetCatalog = 910;

// Message numbers of catalog 910 (dataset.tsv holds the texts, one row per number).
enum class DataSetMessage : int {
  kNone = 0,
  kBadLibraryName = 1,       // library name breaks the naming rule
  kBadMemberName = 2,        // member name breaks the naming rule
  kUnknownLibrary = 3,       // no library of that name
  kMissingFile = 4,          // the member's file does not exist or cannot be read (with its path)
  kBadVariableName = 5,      // header name breaks the naming rule
  kDuplicateVariable = 6,    // header repeats a name
  kWrongFieldCount = 7,      // a row has more or fewer fields than the header
  kUnterminatedQuote = 8,    // a quoted field runs to the end of the file
  kEmptyFile = 9,            // no header line
  kNotSorted = 10,           // BY order broken at a row
  kUnknownVariable = 11,     // a name that the data set does not have
  kOverwriteInput = 12,      // output would replace a data set that the step reads
  kCannotCreateOutput = 13,  // temporary output file cannot be made
  kWriteFailed = 14,         // writing or renaming the output failed
  kBadSchema = 15,           // the side file cannot be read
  kNotNumeric = 16,          // a value of a declared numeric variable is not a number
  kBadFormat = 17,           // a format text that the service does not know
  kOutputState = 18,         // an output operation out of order (add after open, ...)
  kQuoteInField = 19,        // a quote inside an unquoted field, or text after a closing quote
  kOptionsNotSupported = 21,  // data-set options in a statement
  kFormatMismatch = 22,      // a $ format on a number, or a number format on characters
  kAmbiguousMember = 23,     // two files differ from the member name only in letter case
  kNoDefaultLibrary = 24,    // a one-level name when no default library (--data) is assigned
  kOutputWritten = 25,       // note: an output data set is in place (name, rows, variables, path)
  kNulByte = 26,             // a NUL byte in a field (a data set is text)
  kCsvSuffix = 27,           // NAME.csv read as member csv of an unassigned library NAME
  kUnusableNumber = 28,      // a number that is not finite, or whose square is not
  kRunOutput = 29,           // an output data set would be written over a --json or --html file
  kInterruptedReplacement = 2200,  // a stopped replacement left the new side file beside the old CSV file
  kUnreadablePairRecord = 2201,    // the record of a replacement under way cannot be read
  kOutputNamedTwice = 2202,        // two outputs of one step name one data set
  kOutputStatementsNameOne = 2772, // two OUTPUT statements of one step name one data set
  kNameMapped = 2300,        // note: a header name that breaks the rule is read under a valid spelling
  kUnnamedColumn = 2301,     // a header field is empty (R's column of row names)
  kUnmappableName = 2302,    // a header name without a letter or digit
  kTextNa = 2303,            // note: values of a character column are the text NA, read as a level
  kPathAsName = 2408,        // a data set named by a file path (data="data/x.csv")
  kSemicolonFields = 2770,   // a quote fault in a record whose fields are separated by semicolons
  kEscapedQuote = 2771,      // a quote fault where a quote inside a quoted field is escaped by a backslash
};

struct DataSetStatus {
  DataSetMessage message = DataSetMessage::kNone;
  std::vector<std::string> args;  // message arguments in catalog order

  bool ok() const { return message == DataSetMessage::kNone; }
  int number() const { return static_cast<int>(message); }
};

inline DataSetStatus data_set_error(DataSetMessage message, std::vector<std::string> args = {}) {
  return DataSetStatus{message, std::move(args)};
}

}  // namespace qor::host::dataset
