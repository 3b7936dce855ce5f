#include "common/run_captured.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/child_process.h"
#include "common/file_read.h"
#include "common/wake_pipe.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// How a stopped program is ended: at once, with the usual time for its clean-up.
constexpr EndWaits STOPPED{};
constexpr int EXIT_POLL_MS = 2;
constexpr double LONGEST_STALL_S = 1e9;  // beyond this a stall limit counts as none

// When a program that has said nothing since `since` counts as stalled; nothing without a limit.
std::optional<Clock::time_point> stall_after(Clock::time_point since, double stall_s) {
  if (!(stall_s > 0) || stall_s > LONGEST_STALL_S) return std::nullopt;
  return since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stall_s));
}

// The bytes the read calls of the process whose /proc/PID/io file is `io` have returned (its "rchar"); nothing
// where it cannot be read.
std::optional<std::uint64_t> rchar_of(const std::string& io) {
  std::string text;
  try {
    text = read_file_head(io, 4096);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  constexpr std::string_view KEY = "rchar: ";
  if (!text.starts_with(KEY)) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data() + KEY.size(), end, value);
  if (error != std::errc() || at == end || *at != '\n') return std::nullopt;
  return value;
}

// What `child` has read so far, looked at while it is known to run, so that its id is its own all the while
// (an application that lets the system reap our children may see the id given to another process once it has
// ended); nothing once it has ended, or where the system does not show it.
std::optional<std::uint64_t> bytes_read_by(ChildProcess& child) {
  if (child.try_wait()) return std::nullopt;
  const std::optional<std::uint64_t> read = rchar_of("/proc/" + std::to_string(child.pid()) + "/io");
  if (child.try_wait()) return std::nullopt;
  return read;
}

// The limits of CaptureOptions on a program's reads, looked at every READ_LOOK_MS.
class ReadWatch {
 public:
  explicit ReadWatch(const CaptureOptions& options)
      : without_output_(options.read_without_output), in_all_(options.read_in_all) {}

  bool active() const { return without_output_ > 0 || in_all_ > 0; }
  // Standard output came.
  void output() { output_ = true; }
  // How long the next wait may last at most: -1 for as long as it takes.
  int wait_ms(int timeout_ms) const {
    if (!active()) return timeout_ms;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - Clock::now()).count();
    const int until_look = static_cast<int>(std::clamp<decltype(left)>(left, 0, READ_LOOK_MS));
    return timeout_ms < 0 ? until_look : std::min(timeout_ms, until_look);
  }
  // The limit that `child` has read past, when it is time to look.
  ReadLimit look(ChildProcess& child) {
    if (!active() || Clock::now() < next_) return ReadLimit::none;
    next_ = Clock::now() + std::chrono::milliseconds(READ_LOOK_MS);
    const std::optional<std::uint64_t> read = bytes_read_by(child);
    if (!read) return ReadLimit::none;
    // What it read up to a look after a piece of output counts as giving it: a little more than it did.
    if (std::exchange(output_, false)) at_output_ = *read;
    if (without_output_ > 0 && *read - std::min(*read, at_output_) > without_output_) return ReadLimit::without_output;
    if (in_all_ > 0 && *read > in_all_) return ReadLimit::in_all;
    return ReadLimit::none;
  }

 private:
  std::uint64_t without_output_;
  std::uint64_t in_all_;
  std::uint64_t at_output_ = 0;
  bool output_ = false;
  Clock::time_point next_ = Clock::now();
};

}  // namespace

std::optional<std::uint64_t> bytes_read_by_self() { return rchar_of("/proc/self/io"); }

ProgramResult run_captured(const std::vector<std::string>& argv, bool own_process_group, std::stop_token stop,
                           int stdin_fd, const CaptureOptions& options) {
  ChildProcess child = ChildProcess::spawn(
      argv, {.pipe_stdin = false, .stdin_fd = stdin_fd, .pipe_stderr = true, .own_process_group = own_process_group});
  // A stop wakes the wait.
  const WakePipe wake;
  const std::stop_callback on_stop(stop, [&wake] { wake.wake(); });

  ProgramResult result;
  int read_error = 0;
  std::exception_ptr refused;  // what on_out threw
  std::optional<Clock::time_point> stall = stall_after(Clock::now(), options.stall_s);
  ReadWatch reads(options);
  char buf[65536];
  // One poll of the output pipes still open and the wake pipe, waiting `timeout_ms` at most (and no longer
  // than the stall limit), then reads what came.
  const auto serve = [&](int timeout_ms) {
    if (stall) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stall - Clock::now()).count();
      const int until_stall = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
      timeout_ms = timeout_ms < 0 ? until_stall : std::min(timeout_ms, until_stall);
    }
    timeout_ms = reads.wait_ms(timeout_ms);
    pollfd fds[3] = {{child.out(), POLLIN, 0}, {child.err(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0) {
      if (errno != EINTR) read_error = errno;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      stall = stall_after(Clock::now(), options.stall_s);
      if (n <= 0) {
        if (n < 0) read_error = errno;
        i == 0 ? child.close_out() : child.close_err();  // poll skips negative descriptors
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      if (i == 0) reads.output();
      if (i == 1) {
        result.err.append(buf, std::min(size, options.err_bytes - std::min(options.err_bytes, result.err.size())));
      } else if (!options.on_out) {
        result.out.insert(result.out.end(), buf, buf + n);
      } else {
        try {
          options.on_out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf), size));
        } catch (...) {
          refused = std::current_exception();
          return;
        }
      }
    }
  };
  const auto going = [&] {
    if (read_error != 0 || refused || stop.stop_requested()) return false;
    if (stall && Clock::now() >= *stall) {
      result.stalled = true;
      return false;
    }
    result.read_limit = reads.look(child);
    return result.read_limit == ReadLimit::none;
  };
  while ((child.out() >= 0 || child.err() >= 0) && going()) serve(-1);
  // Its output has ended: so does the program, unless it closed its output early.
  while (!child.try_wait() && going()) serve(EXIT_POLL_MS);
  // Ends it before its end (as a stop does); whether it was left running.
  const auto end_early = [&] {
    const Ending how = child.end(STOPPED);
    if (!left_running(how)) return false;
    if (options.on_left_running) options.on_left_running(child.pid(), how);
    return true;
  };
  if (stop.stop_requested() || result.stalled || result.read_limit != ReadLimit::none) {
    result.left_running = end_early();
    result.stopped = stop.stop_requested();
    result.status = child.try_wait().value_or(STATUS_UNKNOWN);
    return result;
  }
  if (refused) {
    end_early();
    std::rethrow_exception(refused);
  }
  if (read_error != 0) {
    end_early();
    throw std::system_error(read_error, std::generic_category(), "reading the output of " + argv[0]);
  }
  result.status = child.wait();
  return result;
}

}  // namespace velmora
