// The output files of a run checked against its inputs and their folders (see output_paths.h). Runs once, before
// the module is loaded; reads only the names and inodes of the library folders' files.
#include "output_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "qor/host/echoed_text.h"

namespace {

namespace fs = std::filesystem;

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

// The file a path names now, links followed; none when it does not exist.
std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The absolute, normalized form of a path whose last parts need not exist yet.
std::string resolved_path(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : resolved.lexically_normal().string();
}

bool ends_with_folded(std::string name, const std::string& suffix) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A data set of a library folder is a CSV file; its side file declares its variables.
constexpr const char* kSideFileSuffix = ".schema.json";

bool is_data_set_file(const fs::path& file) {
  const std::string name = file.filename().string();
  return ends_with_folded(name, ".csv") || ends_with_folded(name, kSideFileSuffix);
}

// The folder a path's file is in ("." for a bare name).
std::string folder_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Why the output file `path` cannot be written, found before anything runs: it is a folder, its
// folder does not exist or cannot be written; "" when it can (as far as can be told before).
std::string unwritable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    // A device or a pipe is written in place; a file is replaced from its folder.
    if (!S_ISREG(st.st_mode)) return ::access(path.c_str(), W_OK) == 0 ? "" : std::string(std::strerror(errno));
  }
  std::error_code ec;
  const std::string folder = folder_of(::stat(path.c_str(), &st) == 0 ? fs::canonical(path, ec).string() : path);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "its folder " + qor::host::echoed_text(folder) + " does not exist";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "its folder " + qor::host::echoed_text(folder) + " cannot be written (" + std::strerror(errno) + ")";
  }
  return {};
}

// The data-set files of a library folder that `output` would replace: the first found, or "".
std::string data_set_file_at(const std::string& folder, const std::optional<FileIdentity>& output) {
  if (folder.empty() || !output) return {};
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_data_set_file(it->path())) continue;
    if (identity_of(it->path().string()) == output) return it->path().string();
  }
  return {};
}

// What `output` (given as `option`) would replace among the run's inputs and `other`, the
// other output; "" when nothing.
std::string conflict_of(const std::string& option, const std::string& output, const RunnerArguments& args,
                        const std::string& other_option, const std::string& other) {
  const std::string shown = "The " + option + " file " + qor::host::echoed_text(output);
  const std::optional<FileIdentity> id = identity_of(output);
  if (id && id == identity_of(args.program)) return shown + " is the program file";
  if (!other.empty() && ((id && id == identity_of(other)) || resolved_path(output) == resolved_path(other))) {
    return shown + " is also the " + other_option + " file";
  }
  std::vector<std::string> folders{args.data_dir};
  for (const auto& library : args.libraries) folders.push_back(library.second);
  for (const std::string& folder : folders) {
    if (std::string input = data_set_file_at(folder, id); !input.empty()) {
      return shown + " is the input data set file " + qor::host::echoed_text(input);
    }
  }
  // A new file named like a side file in a data folder would be read as the side file of its
  // data set, existing or made later, and break it.
  const std::optional<FileIdentity> output_folder = identity_of(folder_of(output));
  if (output_folder && ends_with_folded(fs::path(output).filename().string(), kSideFileSuffix)) {
    for (const std::string& folder : folders) {
      if (!folder.empty() && identity_of(folder) == output_folder) {
        return shown + " has the name of a side file (.schema.json) in the data folder " +
               qor::host::echoed_text(folder) + ", where a data set would read it: choose another name";
      }
    }
  }
  if (std::string why = unwritable(output); !why.empty()) return shown + " cannot be written: " + why;
  return {};
}

}  // namespace

std::string find_output_conflict(const RunnerArguments& args) {
  std::string conflict;
  if (!args.json_path.empty()) conflict = conflict_of("--json", args.json_path, args, "--html", args.html_path);
  if (conflict.empty() && !args.html_path.empty()) {
    conflict = conflict_of("--html", args.html_path, args, "--json", args.json_path);
  }
  return conflict.empty() ? conflict : conflict + "; nothing was run.";
}
