// Reading statement nodes: finding statements by keyword, option bits, value slots and
// list slots, and the catalog-856 messages of the statement readers.
#pragma once

#include <cstdint>

#include "qor/abi/parser.h"
#include "parse/effects/parse_services.h"  // end_parse_step, the readers' way to end the step

using qor::abi::OptionSlot;
using qor::abi::StatementNode;

// Statements whose keyword begins with `name` (compared over the name's length).
int count_statements(const StatementNode* head, const char* name);
// The n-th such statement (from 0), null past the last.
const StatementNode* find_statement(const StatementNode* head, const char* name, int n);
// The statement called `name` after `previous` (the first one when `previous` is null): a
// reader walks the statements of one kind in order in one pass over the step's list.
const StatementNode* next_statement(const StatementNode* head, const StatementNode* previous, const char* name);

inline bool option_bit(const StatementNode* n, int bit) { return qor::abi::statement_bit(*n, bit); }
bool slot_given(const StatementNode* n, int slot);
// A value slot, or `fallback` when not given.
double slot_value(const StatementNode* n, int slot, double fallback);
// Elements of a list slot (0 when not given).
std::int32_t list_count(const StatementNode* n, int slot);
std::int32_t* list_ints(const StatementNode* n, int slot);
double* list_doubles(const StatementNode* n, int slot);
const char* list_text(const StatementNode* n, int slot, int index, std::int32_t* length);
// The quoted text stored as a value (null when not given).
const char* slot_text(const StatementNode* n, int slot);

bool is_missing_number(double v);
double missing_number();

// Messages of the statement readers (catalog 856).
void reader_message(std::int32_t number);
void reader_message_text(std::int32_t number, const char* text);
void reader_message_text(std::int32_t number, const char* text, std::int64_t length);
void reader_message_integer(std::int32_t number, std::int64_t value);

// The CL bit and the ALPHA= option of an estimate-like statement: alpha 0.05 unless given
// (the range check has held it strictly between 0 and 1); a given ALPHA= also asks for limits.
void read_confidence_options(const StatementNode* n, int cl_bit, int alpha_slot, std::uint8_t* cl, double* alpha);
