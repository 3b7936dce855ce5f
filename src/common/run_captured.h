#pragma once
// Running a program to its end with its output captured in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace velmora {

// The limit on a program's reads that ended it (CaptureOptions::read_without_output, read_in_all).
enum class ReadLimit { none, without_output, in_all };

struct ProgramResult {
  int status = 0;                 // as ChildProcess gives it: the exit status, minus a signal, or STATUS_UNKNOWN
  std::vector<std::uint8_t> out;  // everything it wrote to standard output (nothing with CaptureOptions::on_out)
  std::string err;                // what it wrote to standard error (up to CaptureOptions::err_bytes)
  bool stopped = false;           // `stop` was asked, and the program was ended before its end
  bool stalled = false;           // it went CaptureOptions::stall_s without output, and was ended
  ReadLimit read_limit = ReadLimit::none;  // it read past a limit of CaptureOptions, and was ended
  bool left_running = false;      // stopped, stalled or ended for its reads, but no signal could end it
                                  // (ChildProcess::end): left
};

struct CaptureOptions {
  // Takes each piece of standard output as it comes, in place of ProgramResult::out. What it throws ends the
  // program (as a stop does) and passes on.
  std::function<void(std::span<const std::uint8_t>)> on_out;
  // The most of standard error kept (its start); the rest is read and dropped.
  std::size_t err_bytes = std::numeric_limits<std::size_t>::max();
  // A program that writes nothing on either pipe for this long, without ending, is ended (as a stop ends it)
  // and reported `stalled`. 0 or less (or NaN): no limit.
  double stall_s = 0;
  // The most the program may read (what its read calls return, as the system counts it for the process:
  // /proc/PID/io) between two pieces of standard output, and in all; 0: no limit. A program that reads more is
  // ended (as a stop ends it) and reported with `read_limit`. Its reads are looked at every READ_LOOK_MS while it
  // runs, so it may read that long past a limit (and what it reads in that time after a piece of output counts
  // as read before it); where the system does not show them, there is no limit.
  std::uint64_t read_without_output = 0;
  std::uint64_t read_in_all = 0;
  // Called once when the program is left running because no signal could end it (ChildProcess::end), on every
  // way out: a stop, a limit, or what on_out threw or a failed read of its output. With its process id and how
  // it was left, for the caller's warning (left_running_warning).
  std::function<void(pid_t, Ending)> on_left_running;
};

// How often a program's reads are looked at, when CaptureOptions limits them.
inline constexpr int READ_LOOK_MS = 20;

// What this process has read so far, as the system counts it (/proc/self/io); nothing where it does not show
// that (no /proc, a kernel without I/O accounting). Where it shows this, it shows a child's.
std::optional<std::uint64_t> bytes_read_by_self();

// Runs argv[0] (looked up on PATH when it holds no "/") with `argv`, standard input from /dev/null (or from
// `stdin_fd`, a descriptor of the caller's that stays open, when given) and both output pipes read together,
// so neither can stall the program; returns when it has ended. No limit but those of `options`; a stop
// asked on `stop` ends the program as ChildProcess::end does (SIGCONT and SIGTERM to it, time for its
// clean-up, then SIGKILL) and returns at once with `stopped` set. Throws std::system_error when the program
// cannot be started (ENOENT when it is not found) or its output cannot be read. With `own_process_group` it
// runs in a process group of its own (see ChildStreams), whose every process the stop ends.
ProgramResult run_captured(const std::vector<std::string>& argv, bool own_process_group = false,
                           std::stop_token stop = {}, int stdin_fd = -1, const CaptureOptions& options = {});

}  // namespace velmora
