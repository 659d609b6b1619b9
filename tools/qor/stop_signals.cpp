// The runner's stop on SIGTERM, SIGINT and SIGHUP (see stop_signals.h). The handler only
// writes the signal's number to a pipe; the stopping thread reads it and does the work, which
// a handler may not (locks, file removal).
#include "stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qor/host/host.h"

namespace {

struct StopSignal {
  int number;
  const char* name;
};

constexpr StopSignal kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

const char* signal_name(int number) {
  for (const StopSignal& s : kStopSignals) {
    if (s.number == number) return s.name;
  }
  return "a signal";
}

int g_pipe[2] = {-1, -1};

void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &number, 1);
  errno = saved;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& s : kStopSignals) sigaddset(&set, s.number);
  return set;
}

// Standard output's buffered listing, unless a thread is inside a write to it (a full pipe
// would keep the stop waiting).
void flush_listing() {
  if (::ftrylockfile(stdout) != 0) return;
  std::fflush(stdout);
  ::funlockfile(stdout);
}

[[noreturn]] void stop_run(int signal) {
  host_stop_run();
  flush_listing();
  const std::string text = std::string("ERROR: The run was stopped by ") + signal_name(signal) +
                           ": its temporary and utility files were removed; the outputs not yet in place (the "
                           "data sets of the step under way, the --json and --html files) were not written.\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  // End by the signal itself, as the caller expects of a process it signalled.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached
}

void* wait_for_stop_signals(void*) {
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = ::read(g_pipe[0], &number, 1);
    if (n == 1) stop_run(number);
    if (n < 0 && errno == EINTR) continue;
    return nullptr;  // the pipe is gone: nothing more to wait for
  }
}

// Starts the stopping thread with a small stack (it needs little, and a run under a tight
// address-space limit should not spend its room on it); false when it cannot be started.
bool start_stopping_thread() {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, &wait_for_stop_signals, nullptr) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

void start_stop_on_signals() {
  // Without the pipe or the thread the signals keep their default action.
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  if (!start_stopping_thread()) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    return;
  }
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (const StopSignal& s : kStopSignals) {
    // A signal the caller has us ignore (nohup's SIGHUP) stays ignored.
    struct sigaction before {};
    if (::sigaction(s.number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(s.number, &action, nullptr);
  }
  // The stopping thread takes the signals; the others, which inherit this mask, do not.
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
