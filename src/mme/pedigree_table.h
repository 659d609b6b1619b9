// The animal table of a pedigree: biological order (every animal after its parents), the
// inbreeding coefficients, and Henderson's rules that give the inverse numerator-relationship
// matrix A^-1 element by element. Pure functions over the table; the pedigree set-up reads the
// data set, fills the table and puts the elements into a matrix object.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

inline constexpr std::int32_t kUnknownParent = -1;

struct PedigreeAnimal {
  std::int32_t number = 0;              // the animal's number (its position after ordering)
  std::int32_t sire = kUnknownParent;   // sire's number, or -1
  std::int32_t dam = kUnknownParent;    // dam's number, or -1
  char role = 0;                        // 'M' once used as a sire, 'F' once used as a dam
};

// Most rounds of the generation relaxation before the pedigree is declared circular.
inline constexpr std::int32_t kGenerationRounds = 101;

// Renumbers the table in order of generation (an animal's generation is one more than the
// larger of its parents'; the old number orders animals of one generation), so that parents
// precede their progeny, and sorts it by the new numbers. `new_numbers` receives the new
// number of each old one. False, leaving the table as it was, when the generations still
// change after kGenerationRounds rounds (an animal among its own ancestors).
bool order_by_generation(std::vector<PedigreeAnimal>* animals, std::vector<std::int32_t>* new_numbers);

// Inbreeding coefficients of a table in biological order (Meuwissen and Luo's tracing of each
// animal's ancestors with the within-family variances), one per animal; 0 with an unknown parent.
std::vector<double> compute_inbreeding(const std::vector<PedigreeAnimal>& animals);

// Henderson's rules: for each animal i with parents s and d, with F the inbreeding coefficient
// of a known parent and -1 for an unknown one, b = 4 / (2 - F_s - F_d), and b times 1 (i, i),
// -0.5 (i, parent) and 0.25 (parent, parent) is added at every pair (row <= column) of the known
// members of {i, s, d}. `add` receives (row, column, value); it returns false to stop. Returns
// the sum of -log b, log|A|, or NaN when `add` stopped.
double add_henderson_elements(const std::vector<PedigreeAnimal>& animals, const std::vector<double>& inbreeding,
                              const std::function<bool(std::int32_t, std::int32_t, double)>& add);
