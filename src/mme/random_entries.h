// The random and REPEATED side of one observation in the data pass: the row on the RANDOM,
// SUBJECT=, GROUP= and REPEATED designs, the subject and group of every RANDOM statement, the
// random entries at their equation columns, and the REPEATED subject slots and record counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mme/subject_keys.h"

struct DesignDescription;
struct LevelizationContext;
struct ModelEffect;
struct GroupWork;
struct StepOptions;

// One record as it will be written: L entries, then the fixed count and the repeated level.
struct SpillRow {
  std::int32_t status = 0;
  std::int32_t entries = 0;
  std::int32_t fixed_entries = 0;
  std::int32_t* indexes = nullptr;  // capacity p + q + 2
  double* values = nullptr;
};

// What the secondary designs say of the current row.
struct SecondaryRow {
  bool random_missing = false;         // a RANDOM, SUBJECT= or GROUP= value has no place
  bool random_design_missing = false;  // the RANDOM design itself made it missing
  bool every_design_reported = true;   // every secondary design reported a missing value
  std::uint32_t reasons = 0;           // the data pass's reasons for the random side (ReasonBits)
  std::int32_t repeated_level = -1;    // level of the repeated effect; -1 without REPEATED or level
  std::int32_t repeated_group = 0;     // the REPEATED GROUP= group of the row (0 without GROUP=)
  // Per RANDOM, SUBJECT= and GROUP= design that has no place for the row: the variables with
  // a missing value or an unknown level there (unplaced_variables).
  std::uint64_t unplaced[3] = {};
};

// The variables whose missing value or unknown level leaves the current row of `c` without a
// place in `design`: bit k for CLASS variable k, bit (CLASS count + i) for continuous variable
// i, the first 64. Those of the design's effects; when none of them is missing, every variable
// of the design that is (a level that the step's rule for unknown levels refuses).
std::uint64_t unplaced_variables(const LevelizationContext& c, const DesignDescription& design);

// The context and the secondary designs a RandomSide levelizes rows on: the group's own, or a
// pass thread's copies of them (same tables, row states and row buffers of its own).
struct RowDesigns {
  LevelizationContext* context = nullptr;
  DesignDescription* random = nullptr;
  DesignDescription* subject = nullptr;
  DesignDescription* group = nullptr;
  DesignDescription* repeated = nullptr;
};

// The group's own context and designs.
RowDesigns group_row_designs(GroupWork& work);

class RandomSide {
 public:
  // Reads the statements, designs and layout of the state set up for the group.
  RandomSide(const StepOptions& options, GroupWork& work);
  // The same over other copies of the context and designs.
  RandomSide(const StepOptions& options, GroupWork& work, const RowDesigns& designs);

  // Levelizes the current row on every secondary design and, when the random side has a
  // place, advances the running numbers and finds each statement's subject and group. The
  // row's reasons name each design with a missing covariate product or without a place for it.
  SecondaryRow levelize();

  // Appends the random entries of the row after its fixed entries (nothing for a
  // header-only record).
  void add_entries(SpillRow* row) const;

  // Counts a usable record, whose repeated effect has `level`, in its REPEATED subject and
  // group. Reported (status 1008): a subject that comes back after another, groups out of
  // order, a level met twice in one subject and group (naming both).
  void place_repeated_record(std::int32_t level);

  // After the pass: reports a subject with more records in a group than the repeated effect
  // has levels (status 1008).
  void check_repeated_counts() const;

  std::int32_t repeated_levels() const { return repeated_levels_; }

 private:
  struct Placement {
    std::int32_t subject = 0;
    std::int32_t group = 0;
  };
  // Finds statement i's subject and group (slot i of the placements; -1 for no place).
  void place_statement(std::size_t i, const ModelEffect* subject, const ModelEffect* group);
  std::int32_t find_row_key(const ModelEffect* effect, const DesignDescription* design, RunningKey* key) const;

  std::int32_t levelize_on(DesignDescription* design) const;
  // "Subject 308": the effect's name and the texts of its levels on the current row.
  std::string row_level_text(const DesignDescription* design, const ModelEffect* effect) const;
  [[noreturn]] void report_repeated_level_twice() const;

  const StepOptions& options_;
  GroupWork& work_;
  RowDesigns designs_;
  std::vector<RunningKey> subject_keys_;  // per RANDOM statement, then REPEATED
  std::vector<RunningKey> group_keys_;
  std::vector<Placement> placements_;
  std::vector<double> dense_random_;
  std::vector<std::uint8_t> subject_seen_;
  std::vector<std::uint8_t> levels_met_;  // per level of the repeated effect: met in this subject and group
  std::int32_t repeated_levels_ = 0;
  std::int32_t slot_ = -1;
  std::int32_t previous_key_ = -1;
  std::int32_t previous_group_ = -1;
};
