// Level ordering: turns a CLASS variable's level tree into its level tables in the order
// its ORDER= code and DESCENDING ask for, resolves and moves its REF level, builds its
// coding matrix; maps an observation's formatted value to its level.
#pragma once

#include <cstdint>
#include <vector>

#include "levelize/level_pass.h"

// Builds the level tables of CLASS variable k from the reader's tree, allocating from
// `allocator` (the BY group's pool). Returns the level count.
std::int32_t finalize_class_levels(HostAllocator* allocator, LevelReader* reader, DesignDescription* design,
                                   std::int32_t k);

// Orders the levels of CLASS variable k (its level tables are in tree order on entry),
// resolves REF, moves the REF level last unless the design is full-rank, builds the coding
// matrix. A REF= text without its level is reported and ends the step (status 3000).
void order_levels_and_coding(HostAllocator* allocator, const LevelReader* reader, DesignDescription* design,
                             std::int32_t k, const LevelNode* const* nodes);

// Sorts n records of `stride` bytes by one or two key codes ("L", "-L", "D", "S", "X" with a
// second key); the index array follows the records. Records with equal keys end in the order
// of a shell sort (gap n/2, halved) in which equal records never swap.
void sort_two_keys(unsigned char* records, std::int64_t n, std::int64_t* index, const char* first_key,
                   const char* second_key, std::int32_t key_size, std::int32_t stride);

// Level index of a formatted value (left-justified in place unless the variable keeps its
// position), or -1.
std::int32_t find_level_index(LevelizationContext* context, const ClassVariable* variable, char* text);

// Starts loading the slot of the variable's text hash where find_level_index begins looking
// up `text` (display width bytes), for a look-up a little later; it changes nothing, and a
// text that would first be justified loads nothing.
void prefetch_level_index(const ClassVariable& variable, const char* text);

// Range status of continuous variable i: 0 no value seen (nothing written), 1 zero range,
// 2 set; writes centre and half-range.
std::int32_t continuous_range(const LevelReader* reader, std::int32_t i, double* centre, double* half_range);

// Position of the REF level in the final level order (the last level when it was moved).
std::int32_t ref_level_position(const DesignDescription& design, const ClassVariable& variable);

// The REF= text left-justified (unless the variable keeps its position) in a blank-filled
// buffer as wide as the text or the display width, NUL-terminated; and its trimmed length.
std::vector<char> justified_ref_text(const ClassVariable& variable);
std::int64_t justified_ref_length(const ClassVariable& variable);
