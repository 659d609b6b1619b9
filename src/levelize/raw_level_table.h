// The stored values the threaded level pass saw, with their formatted texts: kept in the
// pool after the pass so that the threaded combination pass can index an observation by
// its stored CLASS values without formatting them, once the levels are numbered.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct LevelizationContext;
struct HostTableExtension;

struct RawLevelTable {
  // Per CLASS variable: numeric values by their bits, character values by their bytes.
  std::vector<std::unordered_map<std::uint64_t, std::string>> number_texts;
  std::vector<std::unordered_map<std::string, std::string>> character_texts;
  // Per CLASS variable, filled by number_raw_levels: the level index of each stored value.
  std::vector<std::unordered_map<std::uint64_t, std::int32_t>> number_levels;
  std::vector<std::unordered_map<std::string, std::int32_t>> character_levels;
};

// Turns the texts into level indexes of the context's numbered levels (-1 for a text that
// is no level) and drops the texts. Per CLASS variable a text-to-index table of the host's
// table extension holds every numbered level text with its index; each stored text is looked
// up there, justified as the levels are. false when a table could not be made or filled: the
// caller then formats the values of every row instead.
bool number_raw_levels(LevelizationContext* context, RawLevelTable* table, HostTableExtension* tables);
