// Name rules and the session's library table.

#include "dataset/data_set_names.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <vector>

namespace qor::host::dataset {

namespace {

bool is_name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// The valid spelling of a name that breaks the rule, before it is made unique; empty when
// the name has no letter or digit. A character of several UTF-8 bytes is one underscore.
std::string spell_validly(std::string_view written) {
  std::string out;
  bool letter_or_digit = false;
  for (char c : written) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // inside a UTF-8 character
    letter_or_digit = letter_or_digit || (is_name_char(c) && c != '_');
    out += is_name_char(c) ? c : '_';
  }
  if (!letter_or_digit) return {};
  if (is_digit(out[0])) out.insert(out.begin(), '_');
  if (out.size() > kMaxNameLength) out.resize(kMaxNameLength);
  return out;
}

}  // namespace

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || !is_name_start(name[0])) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::string fold_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::size_t map_header_names(const std::vector<std::string_view>& written, std::vector<std::string>& mapped) {
  mapped.assign(written.size(), std::string());
  std::unordered_set<std::string> taken;  // folded names of the columns written validly, then of those mapped
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (is_valid_name(written[i])) {
      mapped[i] = std::string(written[i]);
      taken.insert(fold_name(written[i]));
    }
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (is_valid_name(written[i])) continue;
    const std::string base = spell_validly(written[i]);
    if (base.empty()) return i;
    std::string name = base;
    for (std::size_t k = 2; !taken.insert(fold_name(name)).second; ++k) {
      const std::string suffix = "_" + std::to_string(k);
      name = base.substr(0, std::min(base.size(), kMaxNameLength - suffix.size())) + suffix;
    }
    mapped[i] = std::move(name);
  }
  return written.size();
}

std::string DataSetName::display() const {
  return library.empty() ? member : library + "." + member;
}

DataSetStatus parse_data_set_name(std::string_view text, DataSetName& out) {
  if (text.find('/') != std::string_view::npos && text.size() > 4 && fold_name(text.substr(text.size() - 4)) == ".CSV") {
    // A file's path ("data/cake.csv"): its folder is the runner's library, its stem the name.
    const std::filesystem::path path{std::string(text)};
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string("/");
    return data_set_error(DataSetMessage::kPathAsName, {std::string(text), folder, path.stem().string()});
  }
  std::string_view library;
  std::string_view member = text;
  const auto dot = text.find('.');
  if (dot != std::string_view::npos) {
    library = text.substr(0, dot);
    member = text.substr(dot + 1);
    if (!is_valid_name(library)) return data_set_error(DataSetMessage::kBadLibraryName, {std::string(library)});
  }
  if (!is_valid_name(member)) return data_set_error(DataSetMessage::kBadMemberName, {std::string(member)});
  out.library = fold_name(library);
  out.member = std::string(member);
  return {};
}

void LibraryRegistry::set_default(std::filesystem::path folder) {
  default_folder_ = std::move(folder);
  has_default_ = true;
}

DataSetStatus LibraryRegistry::assign(std::string_view name, std::filesystem::path folder) {
  if (!is_valid_name(name)) return data_set_error(DataSetMessage::kBadLibraryName, {std::string(name)});
  folders_[fold_name(name)] = std::move(folder);
  return {};
}

DataSetStatus LibraryRegistry::assign_from_argument(std::string_view argument) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos || eq + 1 == argument.size()) {
    return data_set_error(DataSetMessage::kBadLibraryName, {std::string(argument)});
  }
  return assign(argument.substr(0, eq), std::filesystem::path(std::string(argument.substr(eq + 1))));
}

DataSetStatus LibraryRegistry::resolve(const DataSetName& name, std::filesystem::path& out,
                                       std::string_view suffix) const {
  if (!is_valid_name(name.member)) return data_set_error(DataSetMessage::kBadMemberName, {name.member});
  std::filesystem::path folder;
  const auto it = name.library.empty() ? folders_.end() : folders_.find(fold_name(name.library));
  if (it != folders_.end()) {
    folder = it->second;
  } else if (name.library.empty() || fold_name(name.library) == kDefaultLibraryName) {
    // WORK is the name the listings give the default library, so WORK.x means x unless
    // --lib assigned WORK a folder of its own.
    if (!has_default_) return data_set_error(DataSetMessage::kNoDefaultLibrary, {name.member});
    folder = default_folder_;
  } else if (fold_name(name.member) == "CSV") {
    // data=growth.csv reads as member csv of a library growth: the name leaves out .csv.
    std::string member = name.library;
    for (char& c : member) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return data_set_error(DataSetMessage::kCsvSuffix, {name.library, member, member});
  } else {
    return data_set_error(DataSetMessage::kUnknownLibrary, {name.library});
  }
  const std::string file = name.member + std::string(suffix);
  out = folder / file;
  // Member names have no letter case: when the exact file is absent, the one existing file
  // that differs only in case is the member (so "Pred" reads and replaces pred.csv); two such
  // files leave the name without a member to choose.
  std::error_code ec;
  if (!std::filesystem::exists(out, ec)) {
    const std::string folded = fold_name(file);
    std::vector<std::filesystem::path> matches;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (fold_name(entry.path().filename().string()) == folded) matches.push_back(entry.path());
    }
    std::sort(matches.begin(), matches.end());
    if (matches.size() > 1) {
      return data_set_error(DataSetMessage::kAmbiguousMember, {name.display(), matches[0].filename().string(),
                                                               matches[1].filename().string()});
    }
    if (matches.size() == 1) out = matches[0];
  }
  return {};
}

}  // namespace qor::host::dataset
