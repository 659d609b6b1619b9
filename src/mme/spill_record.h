// Records of the utility files that hold each observation's design row: the status codes,
// the file description handed to the host, writing and reading one record, and the
// release of both files. Every pass after the data pass reads the data from here.
#pragma once

#include <cstdint>
#include <vector>

struct GroupWork;

// Status of one record. 0 to 7 carry a full record; 9 is header-only; 11 is full.
inline constexpr std::int32_t kSpillUsable = 0;
inline constexpr std::int32_t kSpillRandomMissing = 1;     // RANDOM, SUBJECT= or GROUP= side
inline constexpr std::int32_t kSpillResponseMissing = 2;
inline constexpr std::int32_t kSpillInvalidWeight = 4;     // added to 0..3
inline constexpr std::int32_t kSpillMissingProduct = 9;    // header only
inline constexpr std::int32_t kSpillFixedNotPlaced = 11;

// The repeated slot of a record (index L + 1) holds the level of the repeated effect (-1
// without one). In the all-observation file it holds group x N + level, N the levels of the
// repeated effect, so that the OUTPUT data set finds the R block of the row's own group.
inline std::int32_t all_file_repeated_slot(std::int32_t level, std::int32_t group, std::int32_t levels) {
  return level < 0 ? -1 : group * levels + level;
}

// File kinds of the description.
inline constexpr std::uint16_t kSpillKindUsable = 7;  // UTDATA
inline constexpr std::uint16_t kSpillKindAll = 6;     // UTOUT

inline constexpr int kSpillDescriptionSize = 280;
inline constexpr int kSpillHeaderBytes = 8;

// Whether a record of this status carries entries after its header.
inline bool spill_status_has_entries(std::int32_t status) { return status < 9 || status == 11; }

// Bytes of a full record with `entries` design entries (a record whose columns follow one
// another, past 62 entries, takes 4 x (entries - 1) fewer).
inline std::int64_t spill_record_bytes(std::int32_t entries) { return 8 + 12 * (std::int64_t{entries} + 2); }

// Fills the 280-byte host description of the usable (kind 7) or all-observation (kind 6) file.
void fill_spill_description(unsigned char* description, std::uint16_t kind);

// Creates the file when *handle is null, else truncates it for a new pass. 0 or the host's
// negative result (a failed creation is reported to the host first).
std::int32_t open_spill_file(void** handle, std::uint16_t kind);

// Appends one record: header, then (unless header-only) the entries + 2 indexes and values; a
// record of more than 62 entries whose columns follow one another keeps only its first column
// of them. 0, or the host's negative result.
std::int32_t write_spill_record(void* handle, std::int32_t status, std::int32_t entries,
                                const std::int32_t* indexes, const double* values);

// Reads the next record; stores L in *entries and, when the status carries entries, the
// L + 2 indexes and values into buffers of at least p + q + 2 entries. Returns the status;
// a failed read is reported and ends the step with its result, which is returned.
std::int32_t read_spill_record(const GroupWork& work, void* handle, std::int32_t* entries,
                               std::int32_t* indexes, double* values);

// Reads a file's records one after another from where it stands, with the results of
// read_spill_record, taking the file in chunks of many records: a pass over many short records
// makes one host call a chunk instead of two a record. A read past the end fails without
// taking anything, so the reader asks for less (halving) until the last bytes are in. The
// file is left past the bytes read ahead: rewind it before reading it otherwise.
class SpillRecordReader {
 public:
  SpillRecordReader(const GroupWork& work, void* handle) : work_(work), handle_(handle) {}
  std::int32_t read(std::int32_t* entries, std::int32_t* indexes, double* values);

 private:
  // Makes at least `need` unread bytes ready at at_; a file without them ends the step.
  void fill(std::int64_t need);

  static constexpr std::int64_t kChunkBytes = std::int64_t{1} << 16;
  const GroupWork& work_;
  void* handle_;
  std::vector<unsigned char> buffer_;
  std::int64_t at_ = 0;    // first unread byte
  std::int64_t size_ = 0;  // bytes read into the buffer
  std::int64_t chunk_ = kChunkBytes;  // bytes asked for at once; halved where the file ends
};

// A count that changes whenever a utility file of the data pass is opened, truncated or
// deleted: what was read from UTDATA under one count stays valid while the count does.
std::uint64_t spill_file_generation();

// Deletes both files when set and clears the record.
void close_spill_files(GroupWork& work);
