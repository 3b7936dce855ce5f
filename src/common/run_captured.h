#pragma once
// Running a program to its end with its output captured in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace velmora {

struct ProgramResult {
  int status = 0;                 // as ChildProcess gives it: the exit status, minus a signal, or STATUS_UNKNOWN
  std::vector<std::uint8_t> out;  // everything it wrote to standard output (nothing with CaptureOptions::on_out)
  std::string err;                // what it wrote to standard error (up to CaptureOptions::err_bytes)
  bool stopped = false;           // `stop` was asked, and the program was ended before its end
  bool stalled = false;           // it went CaptureOptions::stall_s without output, and was ended
  bool left_running = false;      // stopped or stalled, but no signal could end it (ChildProcess::end): left
  Ending ending = Ending::itself; // how it was ended when stopped or stalled (left_running_warning tells it)
  pid_t pid = -1;                 // its process id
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
};

// Runs argv[0] (looked up on PATH when it holds no "/") with `argv`, standard input from /dev/null (or from
// `stdin_fd`, a descriptor of the caller's that stays open, when given) and both output pipes read together,
// so neither can stall the program; returns when it has ended. No time limit but `options.stall_s`; a stop
// asked on `stop` ends the program as ChildProcess::end does (SIGCONT and SIGTERM to it, time for its
// clean-up, then SIGKILL) and returns at once with `stopped` set. Throws std::system_error when the program
// cannot be started (ENOENT when it is not found) or its output cannot be read. With `own_process_group` it
// runs in a process group of its own (see ChildStreams), whose every process the stop ends.
ProgramResult run_captured(const std::vector<std::string>& argv, bool own_process_group = false,
                           std::stop_token stop = {}, int stdin_fd = -1, const CaptureOptions& options = {});

}  // namespace velmora
