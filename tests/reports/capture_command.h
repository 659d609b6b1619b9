// Runs a shell command from a test and collects what it prints and how it ends: the one pipe
// reader of the tests that drive the built runner (their commands add the redirections).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct CapturedCommand {
  std::string output;  // what the command wrote to the pipe
  int status = -1;     // exit code; -1 when the command could not start or did not exit
};

inline CapturedCommand capture_command(const std::string& command) {
  CapturedCommand run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}
