// The usable records of a model with a REPEATED structure, as the passes of every evaluation
// read them: held in memory from their first reading in a BY group while they fit in
// kRepeatedRecordBudget bytes, else read again from UTDATA at every pass. A pass splits the
// subjects into chunks whose number depends only on the data and the model, runs the chunks on
// the host's thread pool (THREADS and CPUCOUNT), and takes their results on the step's thread
// in chunk order, so its sums are the same on any number of threads and from either source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct GroupWork;
struct StepOptions;


// The records of a run of subjects, subject-major and within a subject group by group, in the
// order of UTDATA.
class RepeatedRecords {
 public:
  // Index of the first record of subject s (s within the subjects held), and one past the last
  // record of the subject before it.
  std::int64_t subject_begin(std::int32_t s) const { return subject_starts_[static_cast<std::size_t>(s - first_subject_)]; }

  std::int32_t entries(std::int64_t r) const {
    return static_cast<std::int32_t>(entry_starts_[static_cast<std::size_t>(r) + 1] - entry_starts_[static_cast<std::size_t>(r)]);
  }
  const std::int32_t* columns(std::int64_t r) const { return columns_.data() + entry_starts_[static_cast<std::size_t>(r)]; }
  const double* values(std::int64_t r) const { return values_.data() + entry_starts_[static_cast<std::size_t>(r)]; }
  double response(std::int64_t r) const { return responses_[static_cast<std::size_t>(r)]; }
  // The record's response less its shift x'c (mme/response_shift.h), or the response when
  // `shifted` is false.
  double response(std::int64_t r, bool shifted) const {
    return shifted ? responses_[static_cast<std::size_t>(r)] - shifts_[static_cast<std::size_t>(r)] : response(r);
  }
  double weight(std::int64_t r) const { return weights_[static_cast<std::size_t>(r)]; }
  std::int32_t level(std::int64_t r) const { return levels_[static_cast<std::size_t>(r)]; }

  // Reads the records of subjects [first, end) from UTDATA at its current position. A subject
  // with more records in a group than repeated levels, a level outside them or met twice is
  // reported (msg::kTooManyRepeatedRecords) and ends the step, as does a failed read.
  void read(GroupWork& work, std::int32_t first, std::int32_t end);
  // Bytes the records of `records` records with `entries` entries in all take here.
  static double bytes_for(std::int64_t records, std::int64_t entries, std::int32_t subjects);

 private:
  std::int32_t first_subject_ = 0;
  std::vector<std::int64_t> subject_starts_;  // per subject held, and one past the last
  std::vector<std::int64_t> entry_starts_;    // per record, and one past the last
  std::vector<std::int32_t> columns_;
  std::vector<double> values_;
  std::vector<double> responses_;
  std::vector<double> shifts_;  // per record: x'c
  std::vector<double> weights_;
  std::vector<std::int32_t> levels_;
};

// Threads a pass over the records may use: CPUCOUNT (at most the machine's) when THREADS is on,
// else 1.
std::int32_t pass_threads();

// Most bytes the records of one BY group may take in memory.
inline constexpr double kRepeatedRecordBudget = 1024.0 * 1024.0 * 1024.0;

// The chunks of a pass over the subjects: chunk k holds subjects [first(k), first(k + 1)).
struct SubjectChunks {
  std::int32_t subjects = 0;
  std::int32_t count = 1;
  std::int32_t first(std::int32_t k) const {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(subjects) * k / count);
  }
};

// Chunks for `subjects` subjects: a few hundred subjects each, at most 64.
SubjectChunks subject_chunks(std::int32_t subjects);

// One pass over the subjects in chunks. `run(k, slot, records)` computes chunk k into the
// caller's work area `slot` (below `slots`); it runs on a pool thread or the step's thread and
// must not end the step or call the host. `take(k, slot)` then runs on the step's thread in
// chunk order; when it returns false, run is called again for the chunk on the step's thread
// (the caller has supplied what the chunk lacked) and take after it. Returns the number of
// work areas the pass uses, from `prepare(slots)` called before the first chunk.
class SubjectChunkPass {
 public:
  std::function<void(std::int32_t slots)> prepare;
  std::function<void(std::int32_t chunk, std::int32_t slot, const RepeatedRecords& records)> run;
  std::function<bool(std::int32_t chunk, std::int32_t slot)> take;
  // Records whose work the pass does in full (-1: every record); a pass over fewer than
  // kThreadedRecords runs on the step's thread, where starting the threads would cost more.
  std::int64_t records_visited = -1;
};

inline constexpr std::int64_t kThreadedRecords = 50000;

// Runs `pass` over every subject of the BY group. The records come from memory after the first
// pass of the group when they fit (their first pass reads them), else from UTDATA chunk by chunk
// on the step's thread.
void run_subject_chunks(GroupWork& work, const SubjectChunks& chunks, const SubjectChunkPass& pass);

// Sums over the subjects whose records in a group carry every repeated level in order: they
// share the group's R block, so what they add to the equations and to the trace of C^-1 in the
// gradient is a sum over pairs of levels (u <= v, pair p = v(v+1)/2 + u, the packed place of
// R^-1(v, u)) of R^-1(u, v) times a sum of their data, formed once per BY group. Only subjects
// whose columns all lie in the leading corner of C (order m) are counted; the others are
// visited at every pass.
struct CompleteGroupSums {
  std::int64_t subjects = 0;        // subjects counted (each with n records)
  double sum_log_weights = 0.0;     // sum of log w over their records (WEIGHT)
  // Per pair, the packed upper triangle of order m (place packed_lower_index(b, a), a <= b):
  // sum over the subjects of x_u[a] x_v[b] + x_v[a] x_u[b] (u < v) or x_u[a] x_u[b] (u = v),
  // x the records' design rows scaled by sqrt(w). C(a, b) = sum_p R^-1_p t_p(a, b).
  std::vector<double> t;
  std::vector<double> xy;           // per pair, m values: x_u y_v + x_v y_u (u < v) or x_u y_u
  std::vector<double> yy;           // per pair: 2 y_u y_v (u < v) or y_u^2
};

class CompleteSubjects {
 public:
  std::int32_t corner_order = 0;    // m
  bool shifted = false;             // xy and yy are of the responses less their shifts
  std::vector<std::uint8_t> touched;  // packed order m: an entry some counted subject reaches
  std::vector<CompleteGroupSums> groups;
  // Whether subject s is counted in group g's sums.
  bool counted(std::int32_t s, std::int32_t g) const {
    return !flags_.empty() && flags_[static_cast<std::size_t>(s) * groups.size() + static_cast<std::size_t>(g)] != 0;
  }
  std::vector<std::uint8_t> flags_;  // per (subject, group), subject-major
};

// Whether the REPEATED sums take each record's shift x'c from its response: where the group has
// a shift and the column C c (GroupWork::shift_column) can carry it back to rhs.
bool repeated_response_shifted(const GroupWork& work);

// The sums of the group's complete subjects, formed at the first call of the BY group; null when
// the records are not held in memory or the sums would take more than a few tens of MB. The
// corner order m is min(p + q, `corner_order`). Their responses are less their shifts when repeated_response_shifted.
const CompleteSubjects* complete_subjects(const StepOptions& options, GroupWork& work, std::int32_t corner_order);

// Drops the records held for the BY group (the group's clean-up).
void release_repeated_records();

// Sets the budget for the records held in memory (tests: 0 reads UTDATA at every pass);
// a negative value restores kRepeatedRecordBudget.
void set_repeated_record_budget_for_tests(double bytes);
