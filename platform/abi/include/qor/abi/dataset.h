// Records of the data-set service that the module and the host both read: the read request,
// the reader header that starts every data-set handle, the record-view header, the variable
// descriptor, the output data-set request and the buffered row of the threaded level pass.
// Offsets are fixed; each one the callers rely on is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ReadRequest;

// Own read routine of a reader that the host does not drive: fills request->record.
using ReaderReadRoutine = std::int32_t (*)(ReadRequest* request);

// The first bytes of every data-set handle: what a reader of the data set looks at.
struct DataSetReaderHeader {
  std::uint32_t flags;           // bit 0: the host drives the reader; bit 1: rows are not counted
  std::int32_t status;           // status of the last own-routine read
  ReaderReadRoutine read_routine;  // own read routine (null for a host-driven reader)
  void* current_record;          // the row just read; null at the end of the pass
  std::int64_t row_count;        // rows read through the own routine
};
inline constexpr std::uint32_t kReaderHostDriven = 0x1;
inline constexpr std::uint32_t kReaderNotCounted = 0x2;
static_assert(offsetof(DataSetReaderHeader, flags) == 0x00);
static_assert(offsetof(DataSetReaderHeader, status) == 0x04);
static_assert(offsetof(DataSetReaderHeader, read_routine) == 0x08);
static_assert(offsetof(DataSetReaderHeader, current_record) == 0x10);
static_assert(offsetof(DataSetReaderHeader, row_count) == 0x18);
static_assert(sizeof(DataSetReaderHeader) == 0x20);

// Request block of the observation reader; zeroed before each use.
struct ReadRequest {
  DataSetReaderHeader* reader;  // +0x00 the data-set handle
  std::uint64_t reserved_08;
  std::uint64_t reserved_10;
  void* record;                 // +0x18 out: the record that was read (null at the end)
  std::uint64_t reserved_20;
  std::uint32_t reserved_28;
  std::uint32_t flags;          // +0x2c 0x40: own-routine read, a non-zero status goes to the host
  std::int32_t code;            // +0x30 1 start a pass, 11 next observation
  std::uint32_t reserved_34;
};
inline constexpr std::uint32_t kReadRequestOwnRoutine = 0x40;
inline constexpr std::int32_t kReadCodeStartPass = 1;
inline constexpr std::int32_t kReadCodeNext = 11;
static_assert(offsetof(ReadRequest, reader) == 0x00);
static_assert(offsetof(ReadRequest, record) == 0x18);
static_assert(offsetof(ReadRequest, flags) == 0x2c);
static_assert(offsetof(ReadRequest, code) == 0x30);
static_assert(sizeof(ReadRequest) == 0x38);

struct RecordViewHeader;

// Own fetch routine of a record view: fills the bindings into view->destination.
using RecordViewFetchRoutine = std::int32_t (*)(RecordViewHeader* view);

// The first bytes of every record view. A view without a fetch routine is read with
// host_fetch_view_record (view, row buffer).
struct RecordViewHeader {
  RecordViewFetchRoutine fetch_routine;  // +0x00 null: use host_fetch_view_record
  void* destination;                     // +0x08 row buffer for the own fetch routine
};
static_assert(offsetof(RecordViewHeader, fetch_routine) == 0x00);
static_assert(offsetof(RecordViewHeader, destination) == 0x08);

// Binding kinds of host_bind_view_variable.
inline constexpr std::int32_t kBindFormatted = 4;  // formatted text at the bound width
inline constexpr std::int32_t kBindStored = 8;     // stored value: 8-byte double or the raw bytes

inline constexpr std::int32_t kVariableNumeric = 1;
inline constexpr std::int32_t kVariableCharacter = 2;

// Description of one variable (160 bytes). host_variable_descriptor fills it for an input
// variable; an output variable is described in one after host_init_variable_descriptor.
// Texts are not NUL-terminated: each has its length.
struct VariableDescriptor {
  char name[32];                  // +0x00 blank-padded name
  std::int32_t name_length;       // +0x20
  std::uint32_t variable_number;  // +0x24 1-based position in the data set; 0 none
  std::int32_t label_width;       // +0x28 length of the label in bytes (0: none)
  std::int32_t length;            // +0x2c stored length: 8 numeric, n bytes character
  std::int32_t type;              // +0x30 1 numeric, 2 character
  std::int32_t format_width;      // +0x34 width of the format; 0 when the variable has none
  std::int32_t format_decimals;   // +0x38 decimals of a w.d format
  std::int32_t default_width;     // +0x3c display width without a format: 12 numeric, length char
  char format_name[16];           // +0x40 "BEST", "F" (w.d) or "$"; blank when none
  std::int32_t format_name_length;  // +0x50
  std::int32_t reserved_54;
  const char* label;              // +0x58 label text (label_width bytes) or null
  void* format_instance;          // +0x60 format instance made for this variable, or null
  void* host_variable;            // +0x68 the host's own record of the variable
  std::uint8_t reserved_70[0x30];
};
static_assert(offsetof(VariableDescriptor, name_length) == 0x20);
static_assert(offsetof(VariableDescriptor, variable_number) == 0x24);
static_assert(offsetof(VariableDescriptor, label_width) == 40);
static_assert(offsetof(VariableDescriptor, length) == 0x2c);
static_assert(offsetof(VariableDescriptor, type) == 48);
static_assert(offsetof(VariableDescriptor, format_width) == 0x34);
static_assert(offsetof(VariableDescriptor, format_name) == 0x40);
static_assert(offsetof(VariableDescriptor, label) == 0x58);
static_assert(offsetof(VariableDescriptor, format_instance) == 0x60);
static_assert(sizeof(VariableDescriptor) == 160);

struct DataSetRequest;

// Completion routine of an output request, called after each written observation.
using DataSetRequestCompletion = std::int32_t (*)(DataSetRequest* request);

// The data-set request of an OUT= or BLUP= option (also a DATA= option): which data set.
// Names are NUL-terminated; an empty library is the default library.
struct DataSetRequest {
  DataSetRequestCompletion completion;  // +0x00 null: nothing to complete
  std::int32_t pending;                 // +0x08 non-zero: a status is pending
  std::int32_t status;                  // +0x0c the pending status
  char library[40];                     // +0x10
  char member[40];                      // +0x38
  void* data_set;                       // +0x60 host_open_data_set: the opened data set
};
static_assert(offsetof(DataSetRequest, completion) == 0x00);
static_assert(offsetof(DataSetRequest, pending) == 0x08);
static_assert(offsetof(DataSetRequest, library) == 0x10);
static_assert(offsetof(DataSetRequest, member) == 0x38);
static_assert(offsetof(DataSetRequest, data_set) == 0x60);
static_assert(sizeof(DataSetRequest) == 0x68);
// Status of host_open_data_set for a request that names the input data set it is opened
// against: nothing is opened and nothing is written (the caller says why).
inline constexpr std::int32_t kOpenNamesTheInput = 2;
// Status of host_open_data_set for a request that names a data set an output of the step
// (OUTPUT, BLUP=) would replace: nothing is opened (the caller says why).
inline constexpr std::int32_t kOpenNamesAnOutput = 3;

// The code argument the module passes to host_begin_pass, and to host_declare_variables and
// host_create_formatters.
inline constexpr std::int32_t kBeginPassCode = 66;
inline constexpr std::int32_t kDeclareVariablesCode = 70;

// Attribute codes of host_data_set_attribute and what each writes to its out value.
inline constexpr std::int32_t kAttributeObservations = 3;  // int64 number of observations
inline constexpr std::int32_t kAttributeGroupObservations = 4;  // int64 observations of the current BY group
inline constexpr std::int32_t kAttributeLibrary = 11;      // 8 blank-padded characters
inline constexpr std::int32_t kAttributeMember = 166;      // MemberNameAttribute

struct MemberNameAttribute {
  std::int16_t length;  // +0x00
  const char* text;     // +0x08 not NUL-terminated; valid while the data set is open
};
static_assert(offsetof(MemberNameAttribute, text) == 0x08);

// Buffered row of the threaded level pass: the row sequence number, the frequency (only when
// the design has a frequency variable), then one field per CLASS variable in design order,
// each starting at a multiple of 8 (8 bytes numeric, the variable's length character).
struct BufferedRowHeader {
  std::int64_t row_sequence;  // +0x00 rows read so far in the pass, this one included
};
static_assert(offsetof(BufferedRowHeader, row_sequence) == 0);
inline constexpr std::int32_t kBufferedRowFrequencyOffset = 8;

// Offset of the first CLASS field of a buffered row.
inline constexpr std::int32_t buffered_row_first_field(bool has_frequency) {
  return has_frequency ? 16 : 8;
}

// Offset that follows a field of `size` bytes at `offset` (fields start at multiples of 8).
inline constexpr std::int32_t buffered_row_next_field(std::int32_t offset, std::int32_t size) {
  return offset + ((size + 7) / 8) * 8;
}
static_assert(buffered_row_next_field(8, 8) == 16 && buffered_row_next_field(16, 3) == 24);

struct FormatInstance;

// Formats a number at `width` into `out` (capacity bytes); the text's length, 0 on failure.
using FormatNumberRoutine = std::int32_t (*)(FormatInstance* instance, double value, std::int32_t width,
                                             char* out, std::int32_t capacity);
// Formats a character value of `length` bytes at `width` into `out`; the text's length.
using FormatTextRoutine = std::int32_t (*)(FormatInstance* instance, const char* value, std::int32_t length,
                                           std::int32_t width, char* out, std::int32_t capacity);

// A format instance of one variable ("zqefmt"); one per thread, never shared. Every call
// writes its whole output, so a text never survives from an earlier value. Texts are UTF-8:
// the encoding codes are always 0 (code 2 would ask the caller to transcode).
struct FormatInstance {
  FormatNumberRoutine format_number;  // +0x00
  FormatTextRoutine format_text;      // +0x08
  std::int32_t output_code;           // +0x10 2: output in another encoding (never)
  std::int32_t input_code;            // +0x14 2: input in another encoding (never)
  std::int32_t format_width;          // +0x18 width of the variable's format (or its default)
  std::int32_t type;                  // +0x1c 1 numeric, 2 character
  void* host_format;                  // +0x20 the host's own record
};
static_assert(offsetof(FormatInstance, format_text) == 0x08);
static_assert(offsetof(FormatInstance, output_code) == 0x10);
static_assert(offsetof(FormatInstance, input_code) == 0x14);
static_assert(offsetof(FormatInstance, format_width) == 0x18);
static_assert(offsetof(FormatInstance, host_format) == 0x20);

}  // extern "C"
