// The records of the data pass made on pass threads. The group's rows are cut into ranges; each
// pass thread reads its ranges through the host's block read, takes the rows' levels from the
// level pass's row store and makes their records over copies of the context and designs of its
// own, with the same code as the step's thread. The step's thread takes the records in the
// rows' order (writing and summing them as it does its own), so the utility files, the sums and
// the counts have the same bits at any thread count. While it takes one batch of ranges, the
// threads make the next. Where a row costs so little to make that the step's thread would take
// it from the threads in about the time it makes it, a trial at the start of the group finds
// it and the threads stop.
#pragma once

#include <cstdint>
#include <memory>

#include "mme/pass_row.h"

struct GroupWork;
struct StepOptions;
struct SpillRow;

class ThreadedPassRows {
 public:
  // Null when the step's thread makes every row: one pass thread or a small group, or a model
  // whose rows need what only the step's thread has (see the conditions in the source).
  // The options and the group's work must outlive the object.
  static std::unique_ptr<ThreadedPassRows> start(const StepOptions& options, GroupWork& work, bool all_file);
  ~ThreadedPassRows();
  ThreadedPassRows(const ThreadedPassRows&) = delete;
  ThreadedPassRows& operator=(const ThreadedPassRows&) = delete;

  // The next row of the group, as the step's thread would have made it: its status in `row`,
  // whose indexes and values then point at its entries where the thread made them (with room
  // for the record's trailer after them, theirs until the next call), its responses and what
  // `made` holds. False when the step's thread must make this row itself (in `row`'s own
  // buffers): a row whose levels the store does not hold, one past the threads' rows, or one of
  // the rows the step's thread makes alone, in the trial that keeps the threads only where they
  // make the pass faster, and after it where they do not.
  bool next(SpillRow& row, double* responses, PassRow* made);

  // Adds the pass threads' counts of unused rows by reason, and the variables they name.
  void add_counters(UnusedCounts& unused) const;

  struct Impl;

 private:
  explicit ThreadedPassRows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
