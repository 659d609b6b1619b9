// Statement-node access for the readers and their messages through the parse services.
#include "parse/statements/statement_access.h"

#include <cstring>

#include "qor/abi/missing_value.h"
#include "parse/effects/parse_services.h"
#include "host/step_codes.h"
#include "host/message_names.h"

namespace {
}

// Searches a step's linked list of statement nodes by keyword and reads the option slots of a
// node. The searches compare only over the length of the given name, so a longer keyword that
// begins with it matches too. The slot and list readers go through slot_given, so a null node or
// an option not given yields the fallback, zero or null. The message functions send a number, with
// or without a text or integer, to one catalog.
int count_statements(const StatementNode* head, const char* name) {
  int count = 0;
  size_t length = std::strlen(name);
  for (const StatementNode* n = head; n != nullptr; n = n->next)
    if (std::strncmp(n->keyword, name, length) == 0) ++count;
  return count;
}

// The index drops only on a keyword match, because && skips the decrement otherwise: with matches
// at the second and fifth nodes, index 1 returns the fifth.
const StatementNode* find_statement(const StatementNode* head, const char* name, int index) {
  size_t length = std::strlen(name);
  for (const StatementNode* n = head; n != nullptr; n = n->next)
    if (std::strncmp(n->keyword, name, length) == 0 && index-- == 0) return n;
  return nullptr;
}

const StatementNode* next_statement(const StatementNode* head, const StatementNode* previous, const char* name) {
  size_t length = std::strlen(name);
  for (const StatementNode* n = previous == nullptr ? head : previous->next; n != nullptr; n = n->next)
    if (std::strncmp(n->keyword, name, length) == 0) return n;
  return nullptr;
}

bool slot_given(const StatementNode* n, int slot) {
  return n != nullptr && n->options != nullptr && slot < n->slot_count && n->options[slot].given != 0;
}

// A slot given as a missing value returns that missing value, not the fallback.
double slot_value(const StatementNode* n, int slot, double fallback) {
  return slot_given(n, slot) ? n->options[slot].value : fallback;
}

std::int32_t list_count(const StatementNode* n, int slot) { return slot_given(n, slot) ? n->options[slot].count : 0; }

// The cast is unchecked, so the slot must really hold 32-bit integers; the result points at the
// node's own items.
std::int32_t* list_ints(const StatementNode* n, int slot) {
  return slot_given(n, slot) ? static_cast<std::int32_t*>(n->options[slot].items) : nullptr;
}

double* list_doubles(const StatementNode* n, int slot) {
  return slot_given(n, slot) ? static_cast<double*>(n->options[slot].items) : nullptr;
}

// On a null return, length is left unwritten.
const char* list_text(const StatementNode* n, int slot, int index, std::int32_t* length) {
  if (index < 0 || index >= list_count(n, slot) || n->options[slot].items == nullptr) return nullptr;
  const char* text = static_cast<char* const*>(n->options[slot].items)[index];
  *length = static_cast<std::int32_t>(std::strlen(text));
  return text;
}

const char* slot_text(const StatementNode* n, int slot) {
  return slot_given(n, slot) ? static_cast<const char*>(n->options[slot].items) : nullptr;
}

bool is_missing_number(double v) { return is_missing(v); }
double missing_number() { return missing_value(); }

void reader_message(std::int32_t number) { parse_services().issue_message(kCatalog, number, nullptr, 0); }

void reader_message_text(std::int32_t number, const char* text) {
  reader_message_text(number, text, static_cast<std::int64_t>(std::strlen(text)));
}

void reader_message_text(std::int32_t number, const char* text, std::int64_t length) {
  issue_text_message(kCatalog, number, text, length);
}

void reader_message_integer(std::int32_t number, std::int64_t value) {
  issue_integer_message(kCatalog, number, value);
}

void read_confidence_options(const StatementNode* n, int cl_bit, int alpha_slot, std::uint8_t* cl, double* alpha) {
  *cl = option_bit(n, cl_bit);
  *alpha = 0.05;
  // A missing ALPHA= counts as not given: alpha stays 0.05 and cl keeps the CL bit, while
  // ALPHA=0.1 without CL gives cl 1 and alpha 0.1.
  if (!slot_given(n, alpha_slot) || is_missing_number(slot_value(n, alpha_slot, 0))) return;
  *cl = 1;
  *alpha = slot_value(n, alpha_slot, 0.05);
}
