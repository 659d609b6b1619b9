// Names of libraries, members and variables, and the libraries of a session (--data, --lib).
// Every name is checked before it reaches the file system: a data-set name never becomes a
// path that the user chose, only <library folder>/<member>.csv.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/dataset_status.h"

namespace qor::host::dataset {

inline constexpr std::size_t kMaxNameLength = 32;
// The library that one-level names live in, by the name the listings give it.
inline constexpr std::string_view kDefaultLibraryName = "WORK";

// True for [A-Za-z_][A-Za-z0-9_]{0,31}.
bool is_valid_name(std::string_view name);

// Upper-cased copy of a name: the form in which names are compared.
std::string fold_name(std::string_view name);

// The names under which the columns of a header are read, one per name `written` (blanks
// trimmed). A valid name is read as written. Another one, such as R's Informed.liking or a
// name longer than 32 characters, is read under a valid spelling: each character that is not
// a letter, digit or underscore becomes an underscore, a leading digit gets an underscore
// before it, and the result is cut to 32 characters; where that meets another column's name
// (in any letter case), its end becomes _2, _3 and so on. Valid names never change, so a
// mapped name never takes the name of a column written validly.
// Returns the index of the first name that cannot be mapped (empty, or without a letter or
// digit: nothing of it would be left), or written.size() when all are read. `mapped[i]` is
// the name read for written[i].
std::size_t map_header_names(const std::vector<std::string_view>& written, std::vector<std::string>& mapped);

// A two-level data-set name after the checks: library (folded, empty for the default) and member.
struct DataSetName {
  std::string library;
  std::string member;

  std::string display() const;  // "member" or "LIB.member"
};

// Splits "member" or "library.member" and checks both parts.
DataSetStatus parse_data_set_name(std::string_view text, DataSetName& out);

// The libraries of a session: the default one and the named ones.
class LibraryRegistry {
 public:
  // Sets the default library (one-level names).
  void set_default(std::filesystem::path folder);

  // Adds or replaces a named library; the name is checked.
  DataSetStatus assign(std::string_view name, std::filesystem::path folder);

  // Adds a library from a "NAME=DIR" runner argument.
  DataSetStatus assign_from_argument(std::string_view argument);

  // The file of a member: <folder>/<member>.csv, or the matching side file with `suffix`.
  // Without that exact file, an existing one whose name differs only in letter case.
  DataSetStatus resolve(const DataSetName& name, std::filesystem::path& out,
                        std::string_view suffix = ".csv") const;

 private:
  std::filesystem::path default_folder_;
  bool has_default_ = false;
  std::map<std::string, std::filesystem::path> folders_;  // folded name -> folder
};

}  // namespace qor::host::dataset
