// Records of the host's table system as both sides see them: the 32-byte attribute cell,
// object classes with their hashed handler chains, the output session of a procedure
// step, and the numbers of the protocol (operations, attribute ids, value kinds, column
// types). Layouts are the host's wire format and are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// One attribute cell. A list of attributes is a contiguous array of cells and a count.
struct TableAttribute {
  std::uint16_t id;          // attribute id; 0 marks a positional argument
  std::uint8_t kind;         // TableValueKind
  std::uint8_t unused[5];
  std::uint64_t value;       // kinds 1, 3, 7, 12, 17, 66 (and 13 in its upper half)
  std::int64_t text_length;  // kind 20: characters of the text
  const char* text;          // kind 20: the text, not NUL-terminated
};
static_assert(sizeof(TableAttribute) == 32);
static_assert(offsetof(TableAttribute, kind) == 2);
static_assert(offsetof(TableAttribute, value) == 8);
static_assert(offsetof(TableAttribute, text_length) == 16);
static_assert(offsetof(TableAttribute, text) == 24);

// Every handler routine: (object, entry data word, handler flags, count, attributes).
using TableHandlerRoutine = std::int32_t (*)(void* object, void* data, std::int64_t flags,
                                             std::int64_t count, TableAttribute* attributes);

struct TableHandlerRecord {
  TableHandlerRoutine routine;  // +0x00
  void* reserved;               // +0x08
  std::uint32_t flags;          // +0x10
};
static_assert(offsetof(TableHandlerRecord, flags) == 0x10);

struct TableHandlerEntry {
  TableHandlerEntry* next;       // +0x00 next entry of the bucket chain
  void* data;                    // +0x08 handler data word
  TableHandlerRecord* handler;   // +0x10
  std::int32_t operation;        // +0x18
};
static_assert(offsetof(TableHandlerEntry, handler) == 0x10);
static_assert(offsetof(TableHandlerEntry, operation) == 0x18);

struct TableClass {
  const char* name;                      // +0x00
  TableClass* parent;                    // +0x08 null at the root of the chain
  TableHandlerEntry** buckets;           // +0x10 bucket heads, index operation & bucket_mask
  void* reserved18;                      // +0x18
  TableHandlerRecord* attribute_handler; // +0x20
  void* attribute_data;                  // +0x28
  void* reserved30[4];                   // +0x30
  TableHandlerRecord* close_handler;     // +0x50
  void* close_data;                      // +0x58
  void* reserved60[4];                   // +0x60
  std::int32_t bucket_mask;              // +0x80
};
static_assert(offsetof(TableClass, parent) == 0x08);
static_assert(offsetof(TableClass, buckets) == 0x10);
static_assert(offsetof(TableClass, attribute_handler) == 0x20);
static_assert(offsetof(TableClass, attribute_data) == 0x28);
static_assert(offsetof(TableClass, close_handler) == 0x50);
static_assert(offsetof(TableClass, close_data) == 0x58);
static_assert(offsetof(TableClass, bucket_mask) == 0x80);

// Any table-system object begins with its class pointer.
struct TableObjectHeader {
  TableClass* table_class;
};

// The procedure step's binding to the table system: six words.
struct OutputSession {
  void* root;       // root object, written by host_open_table_session
  void* manager;    // the TableManager
  void* table;      // current TableObject (set by begin_table)
  void* output;     // output handle of the current table (set by bind_table_template)
  void* reserved;   // zero
  void* state;      // back pointer to the procedure state (null in a second session)
};
static_assert(sizeof(OutputSession) == 48);
static_assert(offsetof(OutputSession, output) == 24);
static_assert(offsetof(OutputSession, state) == 40);

enum TableOperation : std::int32_t {
  kTableOpCreateObject = 147,
  kTableOpAddFactoidRow = 164,
  kTableOpEndColumns = 298,
  kTableOpEndTable = 299,
  kTableOpOpenGroup = 300,
  kTableOpSetDynamics = 316,
  kTableOpAddRow = 329,
  kTableOpDefineColumn = 338,
  kTableOpStatusText = 358,
  kTableOpBindTemplate = 422,
  kTableOpCloseOutput = 428,
  kTableOpManagerSettings = 439,
};

enum TableAttributeId : std::uint16_t {
  kTableAttrPositional = 0,
  kTableAttrColumnType = 103,
  kTableAttrName = 138,
  kTableAttrNamespace = 143,
  kTableAttrReturnedObject = 144,
  kTableAttrClassName = 146,
  kTableAttrMinusOne = 148,
  kTableAttrFactoidLabel = 267,
  kTableAttrClassValueMark = 270,
  kTableAttrFormatWidth = 272,
  kTableAttrStatusCode = 273,
  kTableAttrAlwaysOne280 = 280,
  kTableAttrBuffer = 285,
  kTableAttrGroupFlag = 286,
  kTableAttrDynamicValue = 287,
  kTableAttrGroupKind = 288,
  kTableAttrDisplayWidth = 289,
  kTableAttrLabel = 296,
  kTableAttrHeading = 310,
  kTableAttrDynamicName = 311,
  kTableAttrStreamed = 332,
  kTableAttrRowCount = 333,
  kTableAttrHasRowCount = 336,
  kTableAttrTemplate = 339,
  kTableAttrFormatName = 340,
  kTableAttrAlwaysOne371 = 371,
  kTableAttrCatalog = 383,
  kTableAttrAlwaysOne440 = 440,
  kTableAttrText = 577,
  kTableAttrVariable = 2224,
  kTableAttrSettingsFlag = 2558,
};

enum TableValueKind : std::uint8_t {
  kTableValueChar = 1,
  kTableValueInt = 3,
  kTableValueVariable = 7,
  kTableValueObject = 12,
  kTableValueHighInt = 13,
  kTableValueBuffer = 17,
  kTableValueText = 20,
  kTableValueString = 66,
};

enum TableColumnType : std::int32_t {
  kTableColumnChar1 = 1,
  kTableColumnInt = 3,
  kTableColumnBestInt = 4,
  kTableColumnDouble = 5,
  kTableColumnChars = 6,
  kTableColumnString = 66,
};

// send_object_message's result when no class in the chain handles the operation.
inline constexpr std::int32_t kTableStatusUnhandled = static_cast<std::int32_t>(0x80008001u);

// A negative form of the host's one benign status (bits 11..21 hold 63, bits 0..10 hold
// 53): what the stand-in's failure switches return when asked for the benign status.
inline constexpr std::int32_t kHostBenignStatus = static_cast<std::int32_t>(0x8001F835u);

// Cell helpers: the value word of kinds 1, 3, 13 and the pointer kinds.
inline std::int32_t table_cell_int(const TableAttribute& cell) {
  std::int32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(&cell.value), sizeof v);
  return v;
}
inline std::int32_t table_cell_high_int(const TableAttribute& cell) {
  std::int32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(&cell.value) + 4, sizeof v);
  return v;
}
inline void* table_cell_pointer(const TableAttribute& cell) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(cell.value));
}
