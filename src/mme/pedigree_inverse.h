// The pedigree relationship set-up: the inverse numerator-relationship matrix A^-1 of a
// pedigree data set (variables individual, sire and dam), for a random animal effect whose G
// block would be sigma^2 A, and the animal of each level of the fixed design's CLASS variable
// individual. The BY-group set-up runs it after the fixed design's levelization when the step
// has a pedigree request; no statement of this procedure creates one.
#pragma once

#include <cstdint>

#include "qor/abi/level_extensions.h"

struct StepOptions;
struct GroupWork;

// One per step, made by whoever asks for the relationship matrix; the set-up fills the rest.
struct PedigreeRequest {
  void* data_set = nullptr;                  // the pedigree data set, open for reading
  HostTreeExtension* tree_extension = nullptr;  // "zqeavl"
  HostNamedPool* pool = nullptr;             // nodes, the inbreeding coefficients and the level map
  HostAvlTree* tree = nullptr;               // "Pedigree Tree": animal id -> animal number
  char id_type = 0;                          // 'N' numeric ids, 'A' character ids
  std::int32_t id_length = 0;                // key bytes of a character id
  std::int32_t animal_count = 0;
  double* inbreeding = nullptr;              // one per animal, in animal-number order
  double log_determinant = 0.0;              // log|A| = -sum of log b over the animals
  std::int32_t* level_animals = nullptr;     // per level of the individual CLASS variable: animal, or -1
  std::int32_t level_count = 0;
};

// Builds A^-1 into state->a_inverse (a finished sparse object of the group's matrix context,
// order = the number of animals, numbered in biological order) from state->options.pedigree, with the
// inbreeding coefficients and log|A|. Returns 0 when built; 1 without a matrix when the data
// set lacks individual, sire or dam or holds too many animals. A sire used as a dam (or the
// reverse), a pedigree that is its own ancestor, a missing or character individual CLASS
// variable and a failed matrix operation end the step with status 1012.
int build_pedigree_inverse(const StepOptions& options, GroupWork& work);

// The number of the animal with numeric id `id` (character id: `text` of `length` bytes), or -1.
std::int32_t find_pedigree_animal(const PedigreeRequest& request, double id);
std::int32_t find_pedigree_animal(const PedigreeRequest& request, const char* text, std::int32_t length);

// Destroys the request's tree and pool (the matrix goes with the matrix context).
void release_pedigree_request(PedigreeRequest* request);
