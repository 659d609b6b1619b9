// Child-process runs of the runner for the robustness tests (see runner_process.h).
#include "runner_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace robustness_test {
namespace fs = std::filesystem;

namespace {

// The runner of the build tree the test belongs to.
std::string runner_path() { return std::string(QOR_BUILD_DIR) + "/bin/qor"; }

}  // namespace

// Nothing checks the stream, so a file that is missing or can't be opened reads as "", the same as
// an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes the missing parent folders and replaces an existing file. The temporary stream closes at
// the end of its statement, so the bytes are written out before a runner started next opens the
// file.
void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

RunnerRun run_runner(const RunnerCall& call) {
  RunnerRun run;
  static std::atomic<int> calls{0};
  // Tests may call this from several threads at once, so the process id and an atomic counter keep
  // the captures apart: in process 4321 the second call writes qor_robust_4321_1.out and
  // qor_robust_4321_1.err.
  const std::string capture = fs::temp_directory_path() / ("qor_robust_" + std::to_string(::getpid()) + "_" +
                                                           std::to_string(calls++));
  const std::string out_path = call.stdout_path.empty() ? capture + ".out" : call.stdout_path;
  const std::string err_path = capture + ".err";
  std::vector<std::string> argv_text{call.runner.empty() ? runner_path() : call.runner};
  argv_text.insert(argv_text.end(), call.arguments.begin(), call.arguments.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change or grow from here until the exec.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made before the fork: the child only opens, changes folder and execs.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" belongs to the prefix compared: adding TMPDIR drops an inherited "TMPDIR=/tmp" but
    // keeps "TMPDIR2=x". Dropping the old entry leaves one value per added name for the runner to
    // find.
    for (const auto& added : call.environment) replaced = replaced || entry.rfind(added.first + "=", 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : call.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  // A failed fork returns the defaults, exit status -1 with signal 0, which differs from a crash,
  // where signal is set.
  if (child < 0) return run;
  if (child == 0) {
    // Opened before the change of folder, so a relative stdout_path is taken from the test's own
    // working folder, as the parent takes it.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed preparation ends as exit status 127. It must be _exit: exit would run the static
    // destructors in the child too, and the one in fresh_folder removes the test's folders.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (!call.folder.empty() && ::chdir(call.folder.c_str()) != 0) ::_exit(127);
    // Set in the child only, so the test process keeps its own limit; the exec preserves it for
    // the runner.
    if (call.address_space_bytes > 0) {
      const rlimit limit{static_cast<rlim_t>(call.address_space_bytes), static_cast<rlim_t>(call.address_space_bytes)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0) {
  }
  run.exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  if (call.stdout_path.empty()) run.out = read_file(out_path);
  run.err = read_file(err_path);
  std::error_code ec;
  if (call.stdout_path.empty()) fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  return run;
}

std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return entries;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), folder).string();
    // Links are tested first because is_directory and is_regular_file follow them: a link to a
    // folder would otherwise be recorded as "/".
    if (it->is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "/";
    } else if (!it->is_regular_file()) {
      entries[relative] = "|";  // a pipe or device: never read here
    } else {
      entries[relative] = read_file(it->path().string());
    }
  }
  return entries;
}

std::string fresh_folder(const std::string& name) {
  // The folders of this process share one parent, removed when the process ends.
  struct Parent {
    fs::path path = fs::temp_directory_path() / ("qor_robust_" + std::to_string(::getpid()));
    ~Parent() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  // Made on the first call and destroyed at normal process exit, which removes every folder handed
  // out.
  static const Parent parent;
  const fs::path folder = parent.path / name;
  std::error_code ec;
  // A name used twice in one process gets an emptied folder, so the earlier test's files are gone.
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  return folder.string();
}

}  // namespace robustness_test
