// Biological order, inbreeding coefficients and Henderson's rules over a pedigree's animal
// table. Runs once per BY group when the pedigree set-up builds A^-1.
#include "mme/pedigree_table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

bool order_by_generation(std::vector<PedigreeAnimal>* animals, std::vector<std::int32_t>* new_numbers) {
  std::vector<PedigreeAnimal>& a = *animals;
  const auto n = static_cast<std::int32_t>(a.size());
  std::vector<std::int32_t> generation(static_cast<std::size_t>(n), 0);
  bool changed = true;
  for (std::int32_t round = 0; changed; ++round) {
    if (round == kGenerationRounds) return false;
    changed = false;
    for (std::int32_t i = 0; i < n; ++i) {
      std::int32_t g = 0;
      if (a[i].sire >= 0) g = std::max(g, generation[a[i].sire] + 1);
      if (a[i].dam >= 0) g = std::max(g, generation[a[i].dam] + 1);
      if (g != generation[i]) {
        generation[i] = g;
        changed = true;
      }
    }
  }
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int32_t x, std::int32_t y) { return generation[x] < generation[y]; });
  new_numbers->assign(static_cast<std::size_t>(n), 0);
  for (std::int32_t k = 0; k < n; ++k) (*new_numbers)[order[k]] = k;
  std::vector<PedigreeAnimal> sorted(static_cast<std::size_t>(n));
  for (std::int32_t k = 0; k < n; ++k) {
    PedigreeAnimal animal = a[order[k]];
    animal.number = k;
    if (animal.sire >= 0) animal.sire = (*new_numbers)[animal.sire];
    if (animal.dam >= 0) animal.dam = (*new_numbers)[animal.dam];
    sorted[k] = animal;
  }
  a = std::move(sorted);
  return true;
}

std::vector<double> compute_inbreeding(const std::vector<PedigreeAnimal>& animals) {
  const std::size_t n = animals.size();
  std::vector<double> f(n, 0.0);
  std::vector<double> within(n, 0.0);  // D: the within-family variance of each animal
  std::vector<double> share(n, 0.0);   // L: the animal's part of the current animal's genes
  auto parent_f = [&](std::int32_t p) { return p >= 0 ? f[p] : -1.0; };
  for (std::size_t i = 0; i < n; ++i) {
    const PedigreeAnimal& a = animals[i];
    within[i] = 0.5 - 0.25 * (parent_f(a.sire) + parent_f(a.dam));
    if (a.sire < 0 || a.dam < 0) continue;
    // Ancestors are visited youngest first (highest number), so every descendant's share has
    // reached an ancestor before it passes the share on to its own parents.
    std::set<std::int32_t> pending{static_cast<std::int32_t>(i)};
    share[i] = 1.0;
    double fi = -1.0;
    while (!pending.empty()) {
      const std::int32_t j = *pending.rbegin();
      pending.erase(std::prev(pending.end()));
      for (const std::int32_t p : {animals[j].sire, animals[j].dam}) {
        if (p < 0) continue;
        pending.insert(p);
        share[p] += 0.5 * share[j];
      }
      fi += share[j] * share[j] * within[j];
      share[j] = 0.0;
    }
    f[i] = fi;
  }
  return f;
}

double add_henderson_elements(const std::vector<PedigreeAnimal>& animals, const std::vector<double>& inbreeding,
                              const std::function<bool(std::int32_t, std::int32_t, double)>& add) {
  double log_det = 0.0;
  for (std::size_t i = 0; i < animals.size(); ++i) {
    const PedigreeAnimal& a = animals[i];
    const double fs = a.sire >= 0 ? inbreeding[a.sire] : -1.0;
    const double fd = a.dam >= 0 ? inbreeding[a.dam] : -1.0;
    const double b = 4.0 / (2.0 - fs - fd);
    log_det -= std::log(b);
    struct Member {
      std::int32_t number;
      double weight;  // 1 for the animal, -0.5 for a parent
    };
    Member members[3];
    int count = 0;
    members[count++] = {static_cast<std::int32_t>(i), 1.0};
    if (a.sire >= 0) members[count++] = {a.sire, -0.5};
    if (a.dam >= 0) members[count++] = {a.dam, -0.5};
    for (int x = 0; x < count; ++x) {
      for (int y = x; y < count; ++y) {
        const std::int32_t r = std::min(members[x].number, members[y].number);
        const std::int32_t c = std::max(members[x].number, members[y].number);
        // The outer product of (1, -1/2, -1/2): both terms of an off-diagonal pair land on
        // one stored element (row <= column), and a sire that is also the dam adds twice.
        double v = b * members[x].weight * members[y].weight;
        if (x != y && r == c) v *= 2.0;
        if (!add(r, c, v)) return std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  return log_det;
}
