// SIGTERM, SIGINT and SIGHUP end a run with its clean-up done: a thread of the runner takes the
// signal, lets a data set's replacement under way finish, removes the run's temporary and
// utility files (host_stop_run), says so on standard error and ends the process by the same
// signal, so that the caller sees how it ended (a shell reports status 128 + its number).
#pragma once

// Installs the handlers and starts the thread that acts on them. Call once, first thing in
// main: the other threads made later do not take these signals.
void start_stop_on_signals();
