// How the process ends when something it cannot recover from escapes: one line on standard
// error and exit status 1, whichever thread it happened on.
#pragma once

namespace corvane::cmd {

/// What the process is busy with; it decides the words of a fatal line.
enum class Activity { Starting, Serving, Stopping };

/// Sets up the process before any thread exists, so that every thread inherits it: SIGPIPE is
/// ignored (a log reader that goes away makes writes fail with EPIPE instead of killing the
/// process), and an exception that escapes any thread ends the process through ExitOnException.
void PrepareProcess();

void SetActivity(Activity a) noexcept;

/// Call from a catch block only: writes the fatal line for the exception being handled
/// ("out of memory" for std::bad_alloc) and ends the process with status 1, running no exit
/// handlers, since other threads may still be using what they would destroy. Needs no heap.
[[noreturn]] void ExitOnException() noexcept;

}  // namespace corvane::cmd
