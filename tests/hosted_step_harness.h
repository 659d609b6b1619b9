// Runs one procedure step over a small CSV in a live stand-in host with the module's real
// statement readers, set-up and data pass; the caller's neighbours wrap what it wants to copy
// out. Shared by the set-up tests and the constructed-effect tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "entry/procedure_neighbours.h"

namespace hosted_test {

struct HostedStepResult {
  int status = 0;
  std::vector<std::pair<int, int>> messages;  // (message set, number) in issue order
  std::string log;
  std::size_t utility_files_left = 0;  // utility files still open when the step ended
};

// Runs "proc tovarin data=obs <options>; <statements>" over `csv` with `neighbours`, after
// leaving out the fit, the output data sets and the output manager. `tag` names the temporary
// data folder.
HostedStepResult run_hosted_step(ProcedureNeighbours neighbours, const std::string& csv, const std::string& statements,
                                 const std::string& options, const std::string& tag);

// One record of a spill file as read back: its status, and (when it has entries) the entries'
// columns and values followed by the two trailing index and value slots.
struct SpillRecordCopy {
  std::int32_t status = 0;
  std::int32_t entries = 0;
  std::vector<std::int32_t> indexes;
  std::vector<double> values;
  bool has_entries() const;
};

// Rewinds `handle` and reads its first `count` records.
std::vector<SpillRecordCopy> read_spill_records(GroupWork& work, void* handle, std::int64_t count);

}  // namespace hosted_test
