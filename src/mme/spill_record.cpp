// Writing, reading and releasing the records of the data pass's utility files. A record is
// a little-endian int32 status and entry count, the int32 column indexes (with the fixed
// count and the repeated level behind them), then the doubles (with response and weight). A
// long record whose columns follow one another (many dense covariates, a wide basis, many
// random coefficients) holds its first column alone in place of its column indexes: its
// status carries kRunFlag, and the record is a third shorter.
#include "mme/spill_record.h"

#include <algorithm>
#include <cstring>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "state/proc_state.h"

namespace {

// Records of at most this many columns (with the fixed count and the repeated level) are
// written and read whole, through a buffer on the stack.
constexpr std::int64_t kWholeRecordCount = 64;
constexpr std::int64_t kWholeRecordBytes = 8 + kWholeRecordCount * 12;

// Marks a record whose entries' columns are first, first + 1, ...: behind its header come
// the first column, the fixed count and the repeated level, then the doubles.
constexpr std::int32_t kRunFlag = std::int32_t{1} << 16;
constexpr std::int64_t kRunHeadCount = 3;

// Whether the `entries` columns of `indexes` follow one another.
bool columns_follow(const std::int32_t* indexes, std::int32_t entries) {
  for (std::int32_t k = 1; k < entries; ++k) {
    if (indexes[k] != indexes[0] + k) return false;
  }
  return true;
}

// The columns of a record written with kRunFlag, from its three leading ints `head`.
void expand_run(const std::int32_t* head, std::int32_t entries, std::int32_t* indexes) {
  for (std::int32_t k = 0; k < entries; ++k) indexes[k] = head[0] + k;
  indexes[entries] = head[1];
  indexes[entries + 1] = head[2];
}

std::uint64_t g_generation = 0;

void put_padded(unsigned char* at, const char* text) {
  std::memset(at, ' ', 8);
  std::memcpy(at, text, std::strlen(text));
}

}  // namespace

void fill_spill_description(unsigned char* description, std::uint16_t kind) {
  std::memset(description, 0, kSpillDescriptionSize);
  put_padded(description, "WORK");
  std::memcpy(description + 48, &kind, sizeof kind);
  put_padded(description + 50, kind == kSpillKindUsable ? "UTDATA" : "UTOUT");
  put_padded(description + 82, "UTILITY");
  const std::uint32_t attributes = 0x82000008u;
  const std::uint32_t one = 1;
  std::memcpy(description + 120, &attributes, sizeof attributes);
  std::memcpy(description + 124, &one, sizeof one);
}

std::uint64_t spill_file_generation() { return g_generation; }

std::int32_t open_spill_file(void** handle, std::uint16_t kind) {
  ++g_generation;
  if (*handle != nullptr) return host_reset_utility_file(*handle, -2.0) < 0 ? -1 : 0;
  unsigned char description[kSpillDescriptionSize];
  fill_spill_description(description, kind);
  const std::int32_t result = host_create_utility_file(handle, description);
  if (result < 0 || *handle == nullptr) {
    host_report_status(0, static_cast<std::uint32_t>(result));
    *handle = nullptr;
    return result < 0 ? result : -1;
  }
  return 0;
}

std::int32_t write_spill_record(void* handle, std::int32_t status, std::int32_t entries,
                                const std::int32_t* indexes, const double* values) {
  const std::int32_t header[2] = {status, entries};
  const std::int64_t count = std::int64_t{entries} + 2;
  if (spill_status_has_entries(status) && entries >= 0 && count <= kWholeRecordCount) {
    // A record of a few columns goes to the file in one write.
    unsigned char record[kWholeRecordBytes];
    std::memcpy(record, header, sizeof header);
    std::memcpy(record + sizeof header, indexes, static_cast<std::size_t>(count) * 4);
    std::memcpy(record + sizeof header + count * 4, values, static_cast<std::size_t>(count) * 8);
    const std::int64_t bytes = static_cast<std::int64_t>(sizeof header) + count * 12;
    const std::int32_t result = host_write_utility_file(handle, record, bytes);
    return result < 0 ? result : 0;
  }
  const bool run = spill_status_has_entries(status) && entries > 0 && columns_follow(indexes, entries);
  if (run) {
    const std::int32_t head[2 + kRunHeadCount] = {status | kRunFlag, entries, indexes[0], indexes[entries],
                                                  indexes[entries + 1]};
    std::int32_t result = host_write_utility_file(handle, head, sizeof head);
    if (result >= 0) result = host_write_utility_file(handle, values, count * 8);
    return result < 0 ? result : 0;
  }
  std::int32_t result = host_write_utility_file(handle, header, sizeof header);
  if (result < 0 || !spill_status_has_entries(status)) return result < 0 ? result : 0;
  result = host_write_utility_file(handle, indexes, count * 4);
  if (result < 0) return result;
  result = host_write_utility_file(handle, values, count * 8);
  return result < 0 ? result : 0;
}

std::int32_t read_spill_record(const GroupWork& work, void* handle, std::int32_t* entries, std::int32_t* indexes,
                               double* values) {
  std::int32_t header[2] = {0, 0};
  std::int32_t result = host_read_utility_file(handle, header, sizeof header);
  if (result >= 0) {
    *entries = header[1];
    const bool run = (header[0] & kRunFlag) != 0;
    header[0] &= ~kRunFlag;
    if (!spill_status_has_entries(header[0])) return header[0];
    // A record longer than the group's equations cannot be ours: it would overrun the buffers.
    if (header[1] < 0 || (work.pq > 0 && header[1] > work.pq)) {
      *entries = 0;  // a record the data pass cannot have written
      end_step(kStatusAfterError);
    }
    const std::int64_t count = std::int64_t{header[1]} + 2;
    if (run) {
      std::int32_t head[kRunHeadCount];
      result = host_read_utility_file(handle, head, sizeof head);
      if (result >= 0) result = host_read_utility_file(handle, values, count * 8);
      if (result >= 0) {
        expand_run(head, header[1], indexes);
        return header[0];
      }
    } else if (count <= kWholeRecordCount) {
      // The columns and values of a record of a few columns in one read.
      unsigned char rest[kWholeRecordBytes];
      result = host_read_utility_file(handle, rest, count * 12);
      if (result >= 0) {
        std::memcpy(indexes, rest, static_cast<std::size_t>(count) * 4);
        std::memcpy(values, rest + count * 4, static_cast<std::size_t>(count) * 8);
        return header[0];
      }
    } else {
      result = host_read_utility_file(handle, indexes, count * 4);
      if (result >= 0) result = host_read_utility_file(handle, values, count * 8);
      if (result >= 0) return header[0];
    }
  }
  end_step_on_host_status(result);
}

void SpillRecordReader::fill(std::int64_t need) {
  std::int64_t have = size_ - at_;
  if (have >= need) return;
  if (at_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + at_, static_cast<std::size_t>(have));
    at_ = 0;
    size_ = have;
  }
  while (have < need) {
    const std::int64_t missing = need - have;
    const std::int64_t want = std::max(chunk_, missing);
    if (static_cast<std::int64_t>(buffer_.size()) < size_ + want) buffer_.resize(static_cast<std::size_t>(size_ + want));
    const std::int32_t r = host_read_utility_file(handle_, buffer_.data() + size_, want);
    if (r >= 0) {
      size_ += want;
      have += want;
    } else if (want == missing) {
      end_step_on_host_status(r);  // the file ends inside the record
    } else {
      chunk_ = std::max<std::int64_t>(1, chunk_ / 2);
    }
  }
}

std::int32_t SpillRecordReader::read(std::int32_t* entries, std::int32_t* indexes, double* values) {
  std::int32_t header[2];
  fill(sizeof header);
  std::memcpy(header, buffer_.data() + at_, sizeof header);
  at_ += static_cast<std::int64_t>(sizeof header);
  *entries = header[1];
  const bool run = (header[0] & kRunFlag) != 0;
  header[0] &= ~kRunFlag;
  if (!spill_status_has_entries(header[0])) return header[0];
  // A record longer than the group's equations cannot be ours: it would overrun the buffers.
  if (header[1] < 0 || (work_.pq > 0 && header[1] > work_.pq)) {
    *entries = 0;  // a record the data pass cannot have written
    end_step(kStatusAfterError);
  }
  const std::int64_t count = std::int64_t{header[1]} + 2;
  if (run) {
    const std::int64_t head_bytes = kRunHeadCount * 4;
    fill(head_bytes + count * 8);
    std::int32_t head[kRunHeadCount];
    std::memcpy(head, buffer_.data() + at_, sizeof head);
    std::memcpy(values, buffer_.data() + at_ + head_bytes, static_cast<std::size_t>(count) * 8);
    expand_run(head, header[1], indexes);
    at_ += head_bytes + count * 8;
    return header[0];
  }
  fill(count * 12);
  const unsigned char* at = buffer_.data() + at_;
  std::memcpy(indexes, at, static_cast<std::size_t>(count) * 4);
  std::memcpy(values, at + count * 4, static_cast<std::size_t>(count) * 8);
  at_ += count * 12;
  return header[0];
}

void close_spill_files(GroupWork& work) {
  SpillFiles* files = work.spill_files;
  ++g_generation;
  if (files == nullptr) return;
  if (files->usable_file != nullptr) host_delete_utility_file(files->usable_file, 1, files);
  if (files->all_file != nullptr) host_delete_utility_file(files->all_file, 1, files);
  std::memset(files, 0, sizeof *files);
}
