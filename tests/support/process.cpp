/*
 * Test helpers for processes: run_process spawns a program with piped standard streams, feeds it
 * input without blocking, and can enforce a timeout, sample peak memory and send a signal once
 * given text appears on its output. Other functions scan /proc for zombies and descendants, claim
 * a chosen process id, set how SIGCHLD is handled for a scope, and install seccomp filters that
 * make the pidfd calls behave as if some features were missing or slow. Several of these change
 * process-wide state: SIGCHLD while an ApplicationChildren lives, SIGPIPE during run_process,
 * RLIMIT_FSIZE around a spawn, and seccomp filters, which once installed cannot be removed.
 */
#include "support/process.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora::testing {
namespace {

// O_CLOEXEC keeps every pipe end out of the spawned program except the copies dup2'd onto 0, 1 and
// 2, so its input sees end of file once this process closes its write end.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// The peak resident memory of a running process (VmHWM of /proc/<pid>/status), 0 when it cannot be read.
long peak_kb_of(pid_t pid) {
  // A line reads like "VmHWM:    1234 kB"; strtol skips the blanks and stops at " kB", giving
  // 1234. A missing file or line gives 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// State and parent of a process, from /proc/<pid>/stat; nothing when it has gone.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const std::size_t close = text.rfind(')');  // the program's name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  // The state and parent follow the last ')': for "12 (a) b) S 1 ..." the rest is " S 1 ...",
  // giving ('S', 1).
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return std::pair{state, parent};
}

}  // namespace

// Only direct children of `parent` that are zombies, i.e. exited but not yet reaped; processes
// that vanish during the scan are skipped.
std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Skips the non-process entries of /proc, such as "self" or "sys".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto sp = state_and_parent(pid);
    if (sp && sp->first == 'Z' && sp->second == parent) out.push_back(pid);
  }
  return out;
}

// Builds a parent-to-children map from one /proc scan, then walks it depth first; the result
// excludes `ancestor` and lists no zombie.
std::vector<pid_t> descendants(pid_t ancestor) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto sp = state_and_parent(pid);
    if (sp && sp->first != 'Z') children.emplace(sp->second, pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {ancestor};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Returns a process with id `pid`, a child of this test that sits in its own session until killed;
// -1 when ns_last_pid cannot be written (it needs privilege), 0 when fork fails or 200 attempts
// pass.
pid_t newcomer_with_id(pid_t pid) {
  if (const char* alone = std::getenv("VELMORA_TEST_ALONE"); alone && std::string(alone) == "0") {
    throw std::logic_error(
        "a test that forces process ids must run alone: end its suite's name in PidReuse (see velmora_test in "
        "cmake/VelmoraTargets.cmake)");
  }
  // The kernel hands out the id after the one last given, so writing pid - 1 makes the next fork
  // likely, not certain, to get `pid`.
  for (int attempt = 0; attempt < 200; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << pid - 1 << std::flush;
      if (!last) return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return 0;
    if (child == 0) {
      // Gone with the test that made it, also when that test is killed (a hang).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal is set only now, so a parent that died before prctl is caught by
      // comparing the parent id; the child then quits at once.
      if (::getppid() != parent) ::_exit(0);
      ::setsid();
      for (;;) ::pause();
    }
    // The child calls setsid on its own, so the caller waits until its group id equals its id and
    // a returned process is always a session leader.
    if (child == pid) {
      while (::getpgid(child) != child) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // its setsid()
      return child;
    }
    // Another process came first: it may not keep the id long.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // All attempts lost the id to other processes.
  return 0;
}

// With `ended`, the process is terminated and left an unreaped zombie, so its id stays taken until
// left_as_it_was reaps it.
pid_t application_process_on(pid_t pid, bool ended) {
  const pid_t process = newcomer_with_id(pid);
  if (process > 0 && ended) {
    ::kill(process, SIGTERM);
    while (!process_ended(process)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return process;
}

bool left_as_it_was(pid_t process, bool ended) {
  int status = 0;
  if (ended) {
    // waitpid returns the process only while it is still this test's unreaped child, so anything
    // that reaped it first makes this false.
    return ::waitpid(process, &status, 0) == process && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  }
  const bool running = still_running(process);
  ::kill(process, SIGKILL);
  ::waitpid(process, nullptr, 0);
  return running;
}

// Values outside the enumeration give "".
const char* name_of(Handling h) {
  switch (h) {
    case Handling::sigchld_default: return "SIGCHLD default";
    case Handling::sigchld_ignored: return "SIGCHLD ignored";
    case Handling::no_child_wait: return "SA_NOCLDWAIT";
    case Handling::reaping_handler: return "a SIGCHLD handler that reaps every child";
    case Handling::reaping_thread: return "a thread that reaps every child";
  }
  return "";
}

namespace {

// Loops because several exits can share one SIGCHLD; WNOHANG returns at once when no child has
// exited.
void reap_every_child(int) {
  // A handler may interrupt code between a failing call and its read of errno, so errno is put
  // back.
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

}  // namespace

// The previous SIGCHLD action is kept in before_ for the destructor.
ApplicationChildren::ApplicationChildren(Handling h) {
  struct sigaction now {};
  // Ignoring SIGCHLD or setting SA_NOCLDWAIT makes the kernel reap children itself; reaping_thread
  // keeps the default action and reaps from a thread.
  now.sa_handler = h == Handling::sigchld_ignored ? SIG_IGN : h == Handling::reaping_handler ? reap_every_child : SIG_DFL;
  now.sa_flags = h == Handling::no_child_wait ? SA_NOCLDWAIT : 0;
  sigemptyset(&now.sa_mask);
  ::sigaction(SIGCHLD, &now, &before_);
  if (h == Handling::reaping_thread) {
    reaper_ = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Not blocking, so that the scope can end while children run.
        if (::waitpid(-1, nullptr, WNOHANG) <= 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
}

// Assigning an empty jthread requests stop on the reaper and joins it, so no reaping goes on after
// the old SIGCHLD action returns.
ApplicationChildren::~ApplicationChildren() {
  reaper_ = {};
  ::sigaction(SIGCHLD, &before_, nullptr);
}

const char* name_of(Pidfds p) {
  switch (p) {
    case Pidfds::as_here: return "pidfds as this system offers them";
    case Pidfds::none: return "no pidfds";
    case Pidfds::no_group_signals: return "pidfds without group signals (before 6.9)";
    case Pidfds::no_info: return "pidfds without PIDFD_GET_INFO (before 6.13)";
    case Pidfds::as_on_debian_12: return "pidfds as on Debian 12's Linux 6.1";
    case Pidfds::no_clone_pidfd: return "pidfds through pidfd_open only (no CLONE_PIDFD)";
  }
  return "";
}

// Calls made under another architecture are allowed at once, since their numbers differ; otherwise
// the call number is loaded for the checks that follow.
std::vector<sock_filter> seccomp_filter_start() {
#if defined(__x86_64__)
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
#else
  return {};
#endif
}

// true when the wanted view of pidfds is in force: at once for as_here, after installing a filter
// for the others; always false off x86_64.
bool refuse_pidfds(Pidfds offered) {
  if (offered == Pidfds::as_here) return true;
#if defined(__x86_64__)
  const bool none = offered == Pidfds::none;
  // Without pidfd_open there is no CLONE_PIDFD either, so none includes no_clone.
  const bool no_clone = none || offered == Pidfds::no_clone_pidfd;
  const bool no_group = offered == Pidfds::no_group_signals || offered == Pidfds::as_on_debian_12;
  const bool no_info = offered == Pidfds::no_info || offered == Pidfds::as_on_debian_12;
  std::vector<sock_filter> filter = seccomp_filter_start();
  // Call `nr` fails with `error`.
  const auto refuse = [&](unsigned nr, unsigned error) {
    // A match falls through to the error return; any other call number jumps over it.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  };
  // Call `nr` fails with `error` when the low half of its argument `arg`, masked by `mask`, passes `test`
  // (BPF_JEQ or BPF_JSET) against `value`.
  const auto refuse_when = [&](unsigned nr, int arg, unsigned mask, unsigned short test, unsigned value,
                               unsigned error) {
    const bool masked = mask != ~0u;
    // A different call skips the load, optional AND, test and both returns (4 or 5 instructions),
    // so the accumulator still holds the call number for the next check.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, static_cast<unsigned char>(masked ? 5 : 4)));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * arg)));
    if (masked) filter.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
    filter.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
    // A matching call always returns here, so a later check never sees the argument loaded in
    // place of the number.
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  };
  if (none) {
    refuse(SYS_pidfd_open, ENOSYS);
    refuse(SYS_pidfd_send_signal, ENOSYS);
  }
  if (no_clone) {
    refuse(SYS_clone3, ENOSYS);
    refuse_when(SYS_clone, 0, ~0u, BPF_JSET, CLONE_PIDFD, EINVAL);  // the low half of the flags
  }
  // Argument 3 is the flags: any nonzero low half fails.
  if (no_group) refuse_when(SYS_pidfd_send_signal, 3, ~0u, BPF_JSET, ~0u, EINVAL);  // any flag
  if (no_info) {
    // PIDFD_GET_INFO of any size: _IOWR(0xFF, 11, n).
    constexpr unsigned SIZE_BITS = _IOC_SIZEMASK << _IOC_SIZESHIFT;
    // Clearing the size field turns _IOWR(0xFF, 11, 64) and every other size into the same value,
    // _IOC(_IOC_READ | _IOC_WRITE, 0xFF, 11, 0).
    refuse_when(SYS_ioctl, 1, ~SIZE_BITS, BPF_JEQ, _IOC(_IOC_READ | _IOC_WRITE, 0xFF, 11, 0), ENOTTY);
  }
  // Every call no check refused is allowed.
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install a filter; without
  // SECCOMP_FILTER_FLAG_TSYNC it covers this thread and the processes and threads it creates
  // later.
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
  (void)offered;
  return false;
#endif
}

// PIDFD_GET_INFO ioctls are passed to a listener thread that answers "nothing known" for each
// pidfd until `late` has passed since that pidfd's first ask, then lets the kernel answer.
bool store_statuses_late(std::chrono::milliseconds late) {
#if defined(__x86_64__)
  constexpr unsigned SIZE_BITS = _IOC_SIZEMASK << _IOC_SIZESHIFT;
  std::vector<sock_filter> filter = seccomp_filter_start();
  // ioctl with the PIDFD_GET_INFO request of any size goes to the listener; every other call is
  // allowed.
  filter.insert(filter.end(), {
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args) + sizeof(std::uint64_t))),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~SIZE_BITS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, _IOC(_IOC_READ | _IOC_WRITE, 0xFF, 11, 0), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const int listener = static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return false;
  // The asks are this process's own, so their answers are written into its memory directly.
  std::thread([listener, late] {
    std::map<ino_t, std::chrono::steady_clock::time_point> first_ask;  // by pidfd
    for (;;) {
      seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        // Only EINTR and ENOENT are retried; any other receive failure ends the thread.
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      seccomp_notif_resp response{};
      response.id = request.id;
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      struct stat pidfd {};
      // Asks are grouped by the pidfd's inode, so repeated asks about one process share a first
      // time; when fstat fails the call simply continues.
      if (::fstat(static_cast<int>(request.data.args[0]), &pidfd) == 0) {
        const auto now = std::chrono::steady_clock::now();
        const auto first = first_ask.emplace(pidfd.st_ino, now).first->second;
        if (now - first < late) {
          *reinterpret_cast<std::uint64_t*>(request.data.args[2]) = 0;  // the answer's mask: nothing known
          // With flags 0 the reply's value and error are both 0, so the ioctl reports success with
          // the emptied mask.
          response.flags = 0;
        }
      }
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  }).detach();
  return true;
#else
  (void)late;
  return false;
#endif
}

// Only the views that leave PIDFD_GET_INFO untouched can report a reaped child's exit code; the
// others give false without probing.
bool statuses_kept(Pidfds offered) {
  if (offered != Pidfds::as_here && offered != Pidfds::no_group_signals && offered != Pidfds::no_clone_pidfd) {
    return false;
  }
  // The probe runs once per process and its answer is cached.
  static const bool kept = [] {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(7);
    // The pidfd is opened before waitpid: the exited child stays a zombie until reaped, so the
    // open works, and the ioctl then asks after reaping.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::waitpid(pid, nullptr, 0);
    if (pidfd < 0) return false;
    // PIDFD_GET_INFO's first version, asking for the exit code (PIDFD_INFO_EXIT).
    struct {
      // 8 + 8 + 11 * 4 + 4 = 64 bytes, the size passed in the ioctl request.
      std::uint64_t mask, cgroupid;
      std::uint32_t ids[11];
      std::int32_t exit_code;
    } info{};
    info.mask = 1u << 3;
    const bool got = ::ioctl(pidfd, _IOWR(0xFF, 11, decltype(info)), &info) == 0 && (info.mask & (1u << 3)) &&
                     WIFEXITED(info.exit_code) && WEXITSTATUS(info.exit_code) == 7;
    ::close(pidfd);
    return got;
  }();
  return kept;
}

// A missing /proc entry, a zombie or a dead process all count as ended.
bool process_ended(pid_t pid) {
  const auto sp = state_and_parent(pid);
  return !sp || sp->first == 'Z' || sp->first == 'X';
}

// Runs `argv` to its end, writing `input` to its standard input while collecting its output and
// error, and returns the wait status, resource use and flags.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const ProcessOptions& options) {
  int in[2], out[2], err[2];
  make_pipe(in), make_pipe(out), make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the targets, so only these three descriptors reach the program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (const int fd : options.closed) posix_spawn_file_actions_addclose(&actions, fd);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // The merged environment is ordered by name; an entry without '=' keeps its name with an empty
    // value; an option with no value removes the name.
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  // The limit is inherited at the spawn; ours goes back right after.
  rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // The spawned program inherits the lowered limit; this process gets its own back right after.
  if (options.file_size_limit) {
    rlimit lowered = saved;
    lowered.rlim_cur = *options.file_size_limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // posix_spawn does no PATH search, so argv[0] must be a path.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  if (options.file_size_limit) ::setrlimit(RLIMIT_FSIZE, &saved);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  // The child's ends are already closed here, so each pipe reaches end of file once the child's
  // copies close; on failure our ends are closed too.
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ProcessResult result;
  int fd_in = in[1], fd_out = out[0], fd_err = err[0];
  // A closed read end makes the program's writes to its output fail.
  if (options.close_stdout_early) ::close(fd_out), fd_out = -1;
  // signalled starts true when there is no signal to send.
  bool signalled = options.signal == 0;
  std::string seen;  // the end of the child's standard output, searched for signal_after
  // Standard input stays open until the signal is sent, so the program does not see end of file
  // first.
  if (input.empty() && signalled) ::close(fd_in), fd_in = -1;
  // Our writes must never block: a full pipe to a child that is itself blocked writing its output (which we
  // would read next) would otherwise stall both sides.
  if (fd_in >= 0) ::fcntl(fd_in, F_SETFL, ::fcntl(fd_in, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  // Our side must not die of SIGPIPE when the child stops reading.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // Large reads: a child's frame records come through a pipe of a megabyte or more.
  std::vector<char> buffer(std::size_t{1} << 20);
  char* buf = buffer.data();
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // The loop ends only when output and error are closed, even after all input is sent.
  while ((fd_in >= 0 && sent < input.size()) || fd_out >= 0 || fd_err >= 0) {
    if (fd_in >= 0 && sent == input.size() && signalled) ::close(fd_in), fd_in = -1;
    pollfd p[3];
    int n = 0;
    if (fd_in >= 0 && sent < input.size()) p[n++] = {fd_in, POLLOUT, 0};
    if (fd_out >= 0) p[n++] = {fd_out, POLLIN, 0};
    if (fd_err >= 0) p[n++] = {fd_err, POLLIN, 0};
    // -1 waits without limit; memory sampling needs a wake-up every 5 ms.
    int wait_ms = -1;
    if (options.sample_memory) {
      result.sampled_peak_kb = std::max(result.sampled_peak_kb, peak_kb_of(pid));
      wait_ms = 5;
    }
    if (options.timeout_seconds > 0) {
      const double left = options.timeout_seconds - std::chrono::duration<double>(Clock::now() - started).count();
      // The kill is sent once; afterwards the loop waits for the pipes to close as the program
      // dies.
      if (left <= 0 && !result.timed_out) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
      }
      // Rounds up: 0.0004 s left waits 1 ms rather than 0, which would spin.
      if (!result.timed_out && wait_ms < 0) wait_ms = static_cast<int>(left * 1000) + 1;
    }
    const int ready = ::poll(p, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == fd_in) {
        // EAGAIN or EINTR leaves `sent` alone and the write is retried on the next POLLOUT.
        const ssize_t w = ::write(fd_in, input.data() + sent, std::min<std::size_t>(input.size() - sent, buffer.size()));
        if (w > 0) sent += static_cast<std::size_t>(w);
        // Any other error, such as EPIPE now that SIGPIPE is ignored, counts all input as sent.
        if (w < 0 && errno != EINTR && errno != EAGAIN) sent = input.size();
      } else {
        const ssize_t r = ::read(p[i].fd, buf, buffer.size());
        if (r > 0) {
          const std::string_view got(buf, static_cast<std::size_t>(r));
          // With on_out set, standard output goes to it instead of result.out.
          if (p[i].fd == fd_out && options.on_out)
            options.on_out(got);
          else
            (p[i].fd == fd_out ? result.out : result.err).append(got);
          if (!signalled && p[i].fd == fd_out) {
            // The new bytes after the few before them that could start a match: each byte is searched once.
            seen.append(got);
            if (seen.find(options.signal_after) != std::string::npos) {
              ::kill(pid, options.signal);
              signalled = true;
            } else if (seen.size() >= options.signal_after.size()) {
              // Keeps the last size - 1 bytes: for "READY", a chunk ending in "REA" leaves "REA"
              // kept, so "DY" in the next chunk still matches.
              seen.erase(0, seen.size() - (options.signal_after.size() - 1));
            }
          }
        } else if (r == 0 || errno != EINTR) {
          ::close(p[i].fd);
          (p[i].fd == fd_out ? fd_out : fd_err) = -1;
        }
      }
    }
  }
  // Input may still be open when a signal was never sent.
  if (fd_in >= 0) ::close(fd_in);
  ::sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  rusage usage{};
  // wait4 is retried on EINTR so the child is always reaped; ru_maxrss is in kilobytes.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kb = usage.ru_maxrss;
  // A signal death reads as 128 plus the signal, as in shells: SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// Mounts `under`/fixed-modes over `under`/fixed-modes-source through bindfs with fixed
// permissions; mounted_ tells whether that worked.
FixedModeMount::FixedModeMount(const std::filesystem::path& under) : mount_(under / "fixed-modes") {
  ProcessOptions quick;
  quick.timeout_seconds = 10;
  const std::filesystem::path source = under / "fixed-modes-source";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(mount_);
  // sh -c takes the first argument after the script as $0 and the next as $1; without bindfs the
  // command fails and nothing is mounted.
  const ProcessResult r = run_process(
      {"/bin/sh", "-c", "command -v bindfs >/dev/null && exec bindfs -p 0755,a+X --create-with-perms=0755 \"$0\" \"$1\"",
       source.string(), mount_.string()},
      "", quick);
  struct statfs fs {};
  // Requires both a clean exit and a FUSE filesystem at the mount point.
  mounted_ = r.status == 0 && ::statfs(mount_.c_str(), &fs) == 0 && fs.f_type == 0x65735546;  // FUSE
}

FixedModeMount::~FixedModeMount() {
  ProcessOptions quick;
  quick.timeout_seconds = 10;
  // A lazy detach first; when that fails, the unmount is handed to the FUSE helpers through a
  // shell.
  if (mounted_ && ::umount2(mount_.c_str(), MNT_DETACH) != 0) {
    run_process({"/bin/sh", "-c", "exec fusermount3 -u -z \"$0\" 2>/dev/null || exec fusermount -u -z \"$0\"",
                 mount_.string()},
                "", quick);
  }
}

}  // namespace velmora::testing
