// Temporary files that become an output by a rename, named so that a later run can tell one
// left behind by a process that died (a kill, a crash) from one being written, and remove it:
// `.<target name>.qortmp-<pid>-XXXXXX` beside the target, locked (flock) by its writer while
// its descriptor is open. And the lock of a folder under which a data set and its side file
// are replaced, or read, as one unit.
#pragma once

#include <filesystem>

namespace qor::host {

// Removes the temporaries of `target` whose writer is gone (its process no longer exists and
// no one holds the file's lock), then makes a new one for this process: its descriptor (open
// for writing, close-on-exec, locked) with its path in `temp`, or -1 with errno set.
int make_owned_temporary(const std::filesystem::path& target, std::filesystem::path& temp);

// Removes the temporaries of `target` left by processes that are gone.
void remove_stale_temporaries(const std::filesystem::path& target);

// A lock on a folder: exclusive while a data set and its side file are replaced, shared while
// they are read, so that a reader never meets the side file of one write beside the CSV file
// of another. Released by the destructor. A folder that cannot be locked (a file system
// without locks) is not waited for.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& folder, bool exclusive);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace qor::host
