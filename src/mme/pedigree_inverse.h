// The pedigree relationship set-up: the inverse numerator-relationship matrix A^-1 of a
// pedigree data set (variables individual, sire and dam), for a random animal effect whose G
// block would be sigma^2 A, and the animal of each level of the fixed design's CLASS variable
// individual. The BY-group set-up runs it after the fixed design's levelization when the step
// has a pedigree request; no statement of this procedure creates one.
#pragma once

#include <cstdint>

#include "state/step_records.h"

struct StepOptions;
struct GroupWork;

// One per step, made by whoever asks for the relationship matrix: what it asks for. The
// set-up makes the BY group's animal table from it (GroupWork::pedigree, a PedigreeTable).
struct PedigreeRequest {
  void* data_set = nullptr;  // the pedigree data set, open for reading
};

// Builds A^-1 into work.a_inverse (a finished sparse object of the group's matrix context,
// order = the number of animals, numbered in biological order) from options.pedigree, with the
// animal table, the inbreeding coefficients and log|A| in work.pedigree. Returns 0 when built; 1 without a matrix when the data
// set lacks individual, sire or dam or holds too many animals. A sire used as a dam (or the
// reverse), a pedigree that is its own ancestor, a missing or character individual CLASS
// variable and a failed matrix operation end the step with status 1012.
int build_pedigree_inverse(const StepOptions& options, GroupWork& work);

// The number of the animal with numeric id `id` (character id: `text` of `length` bytes), or -1.
std::int32_t find_pedigree_animal(const PedigreeTable& table, double id);
std::int32_t find_pedigree_animal(const PedigreeTable& table, const char* text, std::int32_t length);

// Destroys the table's tree and pool and clears it (the matrix goes with the matrix context).
void release_pedigree_table(PedigreeTable* table);
