// The record of a replacement of a data set's two files, `.<member>.csv.qorpair` beside them.
// An output puts its new side file and then its new CSV file in place by two renames; before
// the first it writes this record (the digests of the side file it replaces, of its new side
// file and of its new CSV file) and it removes the record after the second. A record still
// there means the run that wrote it stopped on the way (killed): a reader compares the files
// with it and refuses the new side file beside a CSV file that is not the new one, so that it
// reads the old pair, the new pair or nothing, never a mismatched pair. Files with no record
// beside them (every finished write, files written by hand or by older versions) read as ever.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dataset/dataset_status.h"

namespace qor::host::dataset {

// A file's size and 64-bit content digest; `exists` false for a file that is not there.
struct FileDigest {
  bool exists = false;
  std::uint64_t bytes = 0;
  std::uint64_t digest = 0;
  bool operator==(const FileDigest&) const = default;
};

struct PairRecord {
  FileDigest old_side;  // the side file being replaced (or none)
  FileDigest new_side;
  FileDigest new_csv;
};

FileDigest digest_of_text(std::string_view text);
// False when the file exists but cannot be read to its end.
bool digest_of_file(const std::filesystem::path& path, FileDigest& out);

std::filesystem::path pair_record_path(const std::filesystem::path& csv);
std::string format_pair_record(const PairRecord& record);
// False when `text` is not a record.
bool parse_pair_record(std::string_view text, PairRecord& out);

// Whether the data set's files may be read as a pair: they may unless a record lies beside
// them and the side file is the new one while the CSV file is not. Runs under the folder's
// shared lock, before the side file is read.
DataSetStatus check_pair_record(const std::filesystem::path& csv, const std::filesystem::path& schema,
                                const std::string& display_name);

}  // namespace qor::host::dataset
