// Records shared by the host statement parser and the module: the compiled grammar's
// descriptor, the statement nodes and option slots the semantic actions fill, the parse
// context, the statement hooks and the token and action records handed to the module's
// effect-list routine. Offsets are fixed by the host; each one is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::abi {

// Symbol numbering of the compiled grammar: terminals 1..393 (entry k-1 of the keyword
// table), nonterminals from 394 on.
inline constexpr int kTerminalCount = 393;
inline constexpr int kFirstNonterminal = 394;
inline constexpr int kTokenClassCount = 19;
inline constexpr int kKeywordTextBytes = 2765;

// Token classes at the head of the keyword table (symbol numbers).
enum TokenClass : int16_t {
  kTokEndStatement = 1,  // ENDJB: the ";" that ends a statement
  kTokName = 2,          // NAMEX
  kTokQuoted = 3,        // QS
  kTokInteger = 4,       // INT
  kTokNumber = 5,        // NBR
  kTokCompound = 6,      // COMPOUND: name.name
  kTokFormat = 7,        // FMT: name. or name12.3
  kTokDate = 8,
  kTokTime = 9,
  kTokDateTime = 10,
  kTokMissing = 11,      // . ._ .A to .Z
  kTokNameLiteral = 12,  // 'text'n
  kTokEndMarker = 393,   // $$$
};

// One cell of an OptionRecord. A value slot holds a double at +8; a list slot its count
// at +8 and its elements at +16; a data-set slot the host handle at +8; a quoted string
// stored as a value its NUL-terminated text at +16.
struct OptionSlot {
  uint8_t given;  // 1 once an action stored something
  uint8_t reserved[7];
  union {
    double value;
    int32_t count;
    void* handle;
  };
  void* items;
};
static_assert(sizeof(OptionSlot) == 24);
static_assert(offsetof(OptionSlot, value) == 8);
static_assert(offsetof(OptionSlot, items) == 16);

// A block of a name list (element kind 9): items are a length byte and the text.
struct NameListBlock {
  void* reserved0;
  NameListBlock* next;
  int32_t reserved16;
  int32_t last_index;  // 0-based index of the block's last item over the whole list
  uint8_t items[1];
};
static_assert(offsetof(NameListBlock, next) == 8);
static_assert(offsetof(NameListBlock, last_index) == 20);
static_assert(offsetof(NameListBlock, items) == 24);

inline constexpr int kStatementKeywordBytes = 32;
inline constexpr int kStatementBitBytes = 40;

// One parsed statement. The keyword is NUL-terminated upper case; option bit b is byte
// b/8 of `bits` with mask 0x80 >> (b % 8).
struct StatementNode {
  StatementNode* next;
  char keyword[kStatementKeywordBytes];
  uint8_t bits[kStatementBitBytes];
  OptionSlot* options;
  int32_t slot_count;  // the host's own: slots in `options`
  int32_t reserved92;
};
static_assert(offsetof(StatementNode, next) == 0);
static_assert(offsetof(StatementNode, keyword) == 8);
static_assert(offsetof(StatementNode, bits) == 40);
static_assert(offsetof(StatementNode, options) == 80);

inline bool statement_bit(const StatementNode& node, int bit) {
  return (node.bits[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

// The compiled grammar handed to the host parser (328 bytes).
struct GrammarDescriptor {
  uint16_t version;             // 1
  uint16_t first_nonterminal;   // 394
  uint16_t terminal_count;      // 393
  uint16_t parse_table_entries; // entries of T4
  const void* tables[15];       // T1..T15
  uint16_t repair_words[4];     // 127 (impossible repair), 63, entries of T15, 0
  void* first_routine;          // closure of host_grammar_first_routine
  void* second_routine;         // closure of host_grammar_second_routine
  uint8_t reserved152[40];
  int64_t token_class_count;    // 19
  uint8_t reserved200[48];
  void* text_holder;            // host text holder carrying the current statement keyword
  uint8_t reserved256[72];
};
static_assert(sizeof(GrammarDescriptor) == 328);
static_assert(offsetof(GrammarDescriptor, parse_table_entries) == 6);
static_assert(offsetof(GrammarDescriptor, tables) == 8);
static_assert(offsetof(GrammarDescriptor, repair_words) == 128);
static_assert(offsetof(GrammarDescriptor, first_routine) == 136);
static_assert(offsetof(GrammarDescriptor, second_routine) == 144);
static_assert(offsetof(GrammarDescriptor, token_class_count) == 192);
static_assert(offsetof(GrammarDescriptor, text_holder) == 248);

// Table numbers as indexes into GrammarDescriptor::tables.
enum GrammarTable : int {
  kT1Productions = 0,   // int16: count, then symbols last first; -(a+1) is action a
  kT2ProductionStart,   // uint16: index in T1 of each production's count word
  kT3ProductionLhs,     // uint16: left-hand nonterminal (0-based)
  kT4ParseTable,        // int16: packed actions (first half) and owner states (second half)
  kT5StateBase,         // int16: per state, base offset into T4
  kT6ActionKind,        // uint16: kind of each semantic action
  kT7ActionArgs,        // int16: index in T8 of the action's argument group, -1 none
  kT8ArgGroups,         // int16: count, then the arguments
  kT9KeywordText,       // bytes: length byte and text per keyword
  kT10KeywordOffset,    // uint16: offset of each keyword's length byte in T9
  kT11KeywordSymbol,    // uint16: symbol number of each keyword
  kT12DeleteCost,       // bytes: per terminal
  kT13InsertCost,       // bytes: per symbol
  kT14CheapestIndex,    // uint16: per nonterminal, index in T15
  kT15CheapestStrings,  // uint16: count and terminals
};

// Host text holder contents as host_value_holder_data returns them.
struct ValueHolderRecord {
  const char* data;
  int32_t length;
  int32_t reserved;
};

// A token as the host parser hands it to the module's effect-list routine.
struct ParserToken {
  int32_t symbol;    // terminal symbol number (token class or keyword)
  int32_t length;    // bytes of `text`
  const char* text;  // as typed (not NUL-terminated)
  double value;      // numeric tokens: the value; missing values: the host missing value
  int32_t line;
  int32_t column;
};

// The action record of an effect-list call: number at +4, argument at +6.
struct ParserActionRecord {
  int16_t kind;  // 39
  int16_t reserved;
  int16_t number;
  int16_t argument;
};
static_assert(offsetof(ParserActionRecord, number) == 4);
static_assert(offsetof(ParserActionRecord, argument) == 6);

struct ParseContext;
using EffectListRoutine = void (*)(void* parser, const ParserToken* token,
                                   const ParserActionRecord* action);
using StatementHook = int32_t (*)(ParseContext* context);

// The per-step parse context (400 bytes), allocated by the module and filled by both sides.
struct ParseContext {
  StatementNode* first_statement;   // +0 the procedure statement
  uint8_t reserved8[8];
  StatementNode* current_statement; // +16 the statement being read
  int16_t parse_status;             // +24 0, or the failing step status
  uint8_t reserved26[46];
  void* lookup_data_set;            // +72 data set of variable look-ups (DATA=)
  int16_t effect_slot;              // +80 slot receiving the effect list being read
  uint8_t reserved82[78];
  void* frame;                      // +160 the module's current effect-list frame
  void* bookkeeping;                // +168 the module's record of the running parse
  uint8_t reserved176[64];
  int64_t env_second;               // +240
  int64_t env_first;                // +248
  int64_t parser_query;             // +256
  int64_t env_third;                // +264
  uint8_t reserved272[40];
  uint8_t trace_syntax;             // +312 SYN
  uint8_t trace_semantic;           // +313 SEM
  uint8_t reserved314[6];
  EffectListRoutine effect_routine; // +320 routine for action kind 39
  uint8_t reserved328[72];
};
static_assert(sizeof(ParseContext) == 400);
static_assert(offsetof(ParseContext, current_statement) == 16);
static_assert(offsetof(ParseContext, parse_status) == 24);
static_assert(offsetof(ParseContext, lookup_data_set) == 72);
static_assert(offsetof(ParseContext, effect_slot) == 80);
static_assert(offsetof(ParseContext, frame) == 160);
static_assert(offsetof(ParseContext, bookkeeping) == 168);
static_assert(offsetof(ParseContext, env_second) == 240);
static_assert(offsetof(ParseContext, env_first) == 248);
static_assert(offsetof(ParseContext, parser_query) == 256);
static_assert(offsetof(ParseContext, env_third) == 264);
static_assert(offsetof(ParseContext, trace_syntax) == 312);
static_assert(offsetof(ParseContext, trace_semantic) == 313);
static_assert(offsetof(ParseContext, effect_routine) == 320);

// Hooks the host parser calls around every statement (192 bytes).
struct ParserHooks {
  uint8_t reserved0[32];
  StatementHook end_statement;    // +32
  StatementHook begin_statement;  // +40
  uint8_t reserved48[144];
};
static_assert(sizeof(ParserHooks) == 192);
static_assert(offsetof(ParserHooks, end_statement) == 32);
static_assert(offsetof(ParserHooks, begin_statement) == 40);

}  // namespace qor::abi
