// Progress of a step for a user watching it run: the set-up phases of each BY group and each
// iteration of the fit, as PROGRESS messages that the host shows only when asked (the runner's
// --progress, or standard error on a terminal) and never keeps with the step's log. A long
// pass over rows or records says how far it has come, about once a second.
#pragma once

#include <cstdint>

struct GroupWork;
struct StepOptions;


enum class ProgressPhase : int { kLevelizing, kDataPass, kEstimation, kCount };

void report_phase_progress(ProgressPhase phase);

// A phase within a group's work whose size is known before it starts (`count` as the message's
// one long long argument): the long steps between counted passes say what they are.
void report_count_progress(std::int32_t message, std::int64_t count);

// The matrix extension's progress routine (MatrixContext::progress_callback): the ordering of
// the equations' columns is noted as it starts; the factoring and the passes of the selected
// inversion, once a second has gone by since the last progress message, with the columns done.
std::int32_t report_solver_progress(void* proc_state, std::int32_t step, std::int64_t done, std::int64_t total);

// The iteration the Iteration History is about to show: its number, objective and largest
// gradient (or, for an iterative solve of the equations, its change).
void report_iteration_progress(const StepOptions& options, const GroupWork& work);

// How far a pass over rows or records has come. The pass calls advance() with its count so far
// (at every row, cheaply); every `check_every` rows (kCheckRows by default) the clock is read,
// and once a second has gone by since the last progress message (of any kind) the phase's
// message is issued with the count and the total ("N of M rows"). A pass of any length is thus
// never silent for much more than a second while it advances.
class ProgressCounter {
 public:
  static constexpr std::int64_t kCheckRows = 1024;
  static constexpr double kInterval = 1.0;  // seconds between notes

  // `message` takes the count and the total as two long long arguments; `total` is 0 when
  // unknown (the note then gives the total as the count itself).
  ProgressCounter(std::int32_t message, std::int64_t total, std::int64_t check_every = kCheckRows);

  void advance(std::int64_t done) {
    if (done >= next_check_) check(done);
  }

 private:
  void check(std::int64_t done);
  std::int32_t message_;
  std::int64_t total_;
  std::int64_t check_every_;
  std::int64_t next_check_;
};
