// Temporary files that become an output by a rename, named so that a later run can tell one
// left behind by a process that died (a kill, a crash) from one being written, and remove it:
// `.<target name>.qortmp-<pid>-XXXXXX` beside the target, locked (flock) by its writer while
// its descriptor is open. Private folders of the same kind (`<prefix><pid>-XXXXXX`, locked
// while their runtime lives), the lock of a folder under which a data set and its side file
// are replaced or read as one unit, and the record of the run's files that a stop by a signal
// removes before the process ends.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "qor/host/test_signal.h"

namespace qor::host {

// Removes the temporaries of `target` whose writer is gone (its process no longer exists and
// no one holds the file's lock), then makes a new one for this process: its descriptor (open
// for writing, close-on-exec, locked) with its path in `temp`, or -1 with errno set. The
// path is kept among the run's files until release_owned_file or remove_owned_file.
int make_owned_temporary(const std::filesystem::path& target, std::filesystem::path& temp);

// Removes the temporaries of `target` left by processes that are gone.
void remove_stale_temporaries(const std::filesystem::path& target);

// Removes the folders `<root>/<prefix><pid>-*` of this user whose process is gone and whose
// lock no one holds (with the files in them), then makes a new one of mode 0700 for this
// process: the descriptor of the folder, which holds its lock, with its path in `folder`,
// or -1 with errno set. The folder is kept among the run's files until released.
int make_owned_folder(const std::filesystem::path& root, const std::string& prefix, std::filesystem::path& folder);

// The run's files: every owned temporary and folder is kept from its making; a utility file
// is added by its maker. A path is released when it was renamed into place or removed.
void keep_owned_file(const std::filesystem::path& path);
void release_owned_file(const std::filesystem::path& path);
// Unlinks a file (or removes an empty folder) and releases it.
void remove_owned_file(const std::filesystem::path& path);

// Held while an output is put in place (a data set's pair of files, a --json or --html file).
// A stop takes it and keeps it, so that a replacement under way is finished before the run's
// files are removed; once a stop has begun, taking it waits for the process to end.
std::unique_lock<std::mutex> hold_replacement();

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

// Sends the test's signal to the process when `point` is the one chosen (once). SIGKILL ends
// the process there. Another signal waits until the stop has begun; at a utility file the
// thread then waits for the end, elsewhere it goes on (the replacement under way finishes).
void reach_test_signal_point(TestSignalPoint point);

}  // namespace qor::host
