#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// pidfd_send_signal's flag for the process group the pidfd's process leads (Linux 6.9).
constexpr unsigned PIDFD_SIGNAL_PROCESS_GROUP = 1u << 2;
constexpr auto EXIT_POLL = std::chrono::milliseconds(2);
// How long a pidfd that has no exit status yet is asked again, and how often: the system stores the status a
// moment after it shows the process ended (its pidfd readable, waitid's ECHILD where another reaps it).
constexpr auto KEPT_STATUS_WAIT = std::chrono::milliseconds(100);
constexpr auto KEPT_STATUS_POLL = std::chrono::milliseconds(1);
constexpr double LONGEST_WAIT_S = 1e9;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// `seconds` from now; now for 0 or less, or NaN.
Clock::time_point after(double seconds) {
  if (!(seconds > 0)) return Clock::now();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::min(seconds, LONGEST_WAIT_S)));
}

// The descriptors to our children (pipe ends, pidfds), which a copy of this process made by fork() must not
// keep: at the fork they are replaced by /dev/null in the copy. Changes to the list, and the making of a child,
// hold the lock, which fork() takes first, so no descriptor reaches a copy unlisted.
class ForkGuard {
 public:
  static ForkGuard& get() {
    static ForkGuard* guard = [] {
      auto* g = new ForkGuard;  // never freed: a fork may come at any time until the process ends
      ::pthread_atfork([] { get().m_.lock(); }, [] { get().m_.unlock(); }, [] { get().in_forked_copy(); });
      return g;
    }();
    return *guard;
  }

  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(m_); }
  // Both under hold().
  void add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
  }
  void close(int fd) {
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ::close(fd);
  }

 private:
  // In the forked copy, which has one thread: the lock is the forking thread's, taken before the fork.
  void in_forked_copy() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : fds_) {
      if (null < 0 || ::dup3(null, fd, O_CLOEXEC) < 0) ::close(fd);
    }
    if (null >= 0) ::close(null);
    m_.unlock();
  }

  std::mutex m_;
  std::vector<int> fds_;
};

// A close-on-exec pipe whose two ends are above the standard descriptors, so that the child's dup onto
// 0, 1 or 2 always makes a fresh, inheritable descriptor.
void make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail(errno, "pipe");
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (auto& e : ends) {
    if (e.get() <= 2) {
      const int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) fail(errno, "fcntl");
      e = Fd(moved);
    }
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
}

// The files to try for `name`, as execvp would: the name itself when it holds a "/", else each folder of PATH
// (an empty entry is the working folder).
std::vector<std::string> candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t colon = std::min(folders.find(':', at), folders.size());
    const std::string_view folder = folders.substr(at, colon - at);
    out.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + name);
    if (colon == folders.size()) return out;
    at = colon + 1;
  }
}

// The signal action as the kernel takes it, for signals 1 to KERNEL_NSIG - 1.
constexpr int KERNEL_NSIG = 65;
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// What the new child needs, made ready before it is cloned; it shares our memory until it runs the program.
struct Launch {
  const char* const* files;  // to try in turn
  std::size_t file_count;
  char* const* argv;
  char* const* envp;
  int in = -1;   // onto 0; -1: /dev/null
  int out = -1;  // onto 1
  int err = -1;  // onto 2; -1: ours stays
  bool own_group = false;
  int tell = -1;  // where the child sends what names it (a socket of ours); -1: it has its pidfd already
  int error = 0;  // set by the child when it could not run the program
};

// In the child, before anything else: sends what names it alone through `sock` (SCM_RIGHTS), a pidfd of its
// own where the system opens one ('p'), else its folder in /proc ('d'). Its id is all the parent has
// otherwise, and the application may free that id (reap the child) before the parent looks.
__attribute__((no_sanitize("address", "undefined"), noinline)) void tell_identity(int sock) {
  char kind = 'p';
  long fd = ::syscall(SYS_pidfd_open, ::syscall(SYS_getpid), 0);
  if (fd < 0) {
    kind = 'd';
    fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return;
  iovec iov{&kind, 1};
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  cmsghdr* c = &control.align;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  *reinterpret_cast<int*>(CMSG_DATA(c)) = static_cast<int>(fd);
  msghdr msg;
  msg.msg_name = nullptr;
  msg.msg_namelen = 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  msg.msg_flags = 0;
  ::syscall(SYS_sendmsg, sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::syscall(SYS_close, fd);
}

// The child, on a stack of its own in our memory while the parent waits (CLONE_VFORK): system calls only, no
// library state touched. Signals arrive blocked; every one that can be set gets its default action, ignored ones
// too (an application or a supervisor may ignore SIGTERM or SIGPIPE, and the program expects neither), so that
// no handler of ours runs in the child and exec keeps nothing ignored; then the mask is emptied and the program
// run.
__attribute__((no_sanitize("address", "undefined"), noinline)) int launch_child(void* arg) {
  auto* l = static_cast<Launch*>(arg);
  if (l->tell >= 0) tell_identity(l->tell);
  for (int sig = 1; sig < KERNEL_NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  if (l->own_group && ::syscall(SYS_setpgid, 0, 0) != 0) {
    l->error = errno;
    ::syscall(SYS_exit_group, 127);
  }
  int in = l->in;
  if (in < 0) in = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
  const int moves[3][2] = {{in, 0}, {l->out, 1}, {l->err, 2}};
  for (const auto& m : moves) {
    if (m[0] >= 0 && ::syscall(SYS_dup3, m[0], m[1], 0) < 0) {
      l->error = errno;
      ::syscall(SYS_exit_group, 127);
    }
  }
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  int error = ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < l->file_count; ++i) {
    ::syscall(SYS_execve, l->files[i], l->argv, l->envp);
    error = errno;
    if (error == EACCES) denied = true;
    else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) break;
  }
  l->error = denied && error != ENOEXEC ? EACCES : error;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// What the child sent through `sock` (tell_identity): its pidfd into `pidfd`, or its folder in /proc into `proc`.
void receive_identity(int sock, Fd& pidfd, Fd& proc) {
  char kind = 0;
  iovec iov{&kind, 1};
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  if (::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return;
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(sizeof(int))) {
    return;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  (kind == 'p' ? pidfd : proc) = Fd(fd);
}

std::atomic<bool> clone_ignores_pidfd{false};  // a test's play of a kernel before 5.2

// Clones the child, its pidfd made with it where the system has CLONE_PIDFD (and so naming it, whatever
// happens to it at once). Without CLONE_PIDFD the child sends what names it (tell_identity) before it runs
// the program: a pidfd made here after the clone could name another process already, one that got the id
// once the application reaped the child. A kernel before 5.2 refuses no flag it does not know: its clone
// takes CLONE_PIDFD and makes no pidfd. So until a clone has given one, the child is asked to tell as well.
pid_t clone_child(Launch& launch, Fd& pidfd, Fd& proc) {
  static std::atomic<bool> clone_gave_pidfd{false};
  constexpr std::size_t STACK = 64 * 1024;
  void* stack = ::mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) fail(errno, "mmap");
  void* top = static_cast<char*>(stack) + STACK;
  int sockets[2] = {-1, -1};
  if (!clone_gave_pidfd || clone_ignores_pidfd) {
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets) == 0) launch.tell = sockets[1];
  }
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  int fd = -1;
  pid_t pid = ::clone(launch_child, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &launch, &fd);
  int error = errno;
  if (pid > 0 && fd >= 0 && clone_ignores_pidfd) {
    ::close(fd);
    fd = -1;
  }
  if (pid < 0 && error == EINVAL) {  // a kernel that refuses CLONE_PIDFD
    fd = -1;
    pid = ::clone(launch_child, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
    error = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, STACK);
  if (pid > 0 && fd >= 0) {
    pidfd = Fd(fd);
    clone_gave_pidfd = true;  // what the child told, if anything, goes with the socket
  } else if (pid > 0 && sockets[0] >= 0) {
    receive_identity(sockets[0], pidfd, proc);
  }
  for (const int s : sockets) {
    if (s >= 0) ::close(s);
  }
  launch.tell = -1;
  if (pid < 0) fail(error, "clone");
  return pid;
}

// Whether a process that is not a zombie has the process group `pgid`, as /proc shows. Asked only while the
// group's leader is unreaped, which keeps the id from being given to another process.
bool live_member_of(pid_t pgid) {
  std::error_code ec;
  // Stepped with an error code: a process that ends while /proc is read must not throw.
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    char stat[512];
    FILE* f = std::fopen((entry.path() / "stat").c_str(), "re");
    if (!f) continue;  // ended meanwhile
    const std::size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses, so fields count from the last ')'.
    const std::string_view text(stat, n);
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 4 > text.size()) continue;
    const char state = text[close + 2];
    std::string_view rest = text.substr(close + 4);  // "ppid pgrp ..."
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) continue;
    rest.remove_prefix(blank + 1);
    pid_t group = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), group).ec != std::errc()) continue;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// The exit status in `info` (from waitid), or minus the signal number that ended the child.
int status_of(const siginfo_t& info) { return info.si_code == CLD_EXITED ? info.si_status : -info.si_status; }

// What PIDFD_GET_INFO tells of a process (Linux 6.13; the exit code since 6.15), its first version.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exit_code;  // as wait() gives it
};
constexpr unsigned long PIDFD_GET_INFO = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t PIDFD_INFO_EXIT = 1u << 3;

// The status of an ended process as its pidfd keeps it, also once another has reaped it (Linux 6.15). The
// system stores it a moment after the process is seen to have ended, so a pidfd that answers without it is
// asked again, for KEPT_STATUS_WAIT at most. Nothing where the system does not keep it: no pidfd, no
// PIDFD_GET_INFO (ENOTTY or EINVAL, before 6.13), or one that knows no exit status (ESRCH once the process has
// gone, before 6.15).
std::optional<int> kept_status(int pidfd) {
  if (pidfd < 0) return std::nullopt;
  const auto until = Clock::now() + KEPT_STATUS_WAIT;
  for (;;) {
    PidfdInfo info{};
    info.mask = PIDFD_INFO_EXIT;
    if (::ioctl(pidfd, PIDFD_GET_INFO, &info) != 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (info.mask & PIDFD_INFO_EXIT) {
      if (WIFEXITED(info.exit_code)) return WEXITSTATUS(info.exit_code);
      if (WIFSIGNALED(info.exit_code)) return -WTERMSIG(info.exit_code);
      return std::nullopt;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(KEPT_STATUS_POLL);
  }
}

int send_through(int pidfd, int signal, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

// How long a child that could not run its program (it is ending at once) is waited for before it is left
// with the children looked at later.
constexpr double FAILED_START_WAIT_S = 1.0;
constexpr auto WAIT_POLL_FIRST = std::chrono::milliseconds(1);
constexpr auto WAIT_POLL_LONGEST = std::chrono::milliseconds(50);

// The children left running or unreaped (ChildProcess::leave), under ForkGuard::hold(); never freed, like the
// guard.
std::vector<ChildProcess>& left_children() {
  static auto* left = new std::vector<ChildProcess>;
  return *left;
}

// A listed copy of `fd` (-1 for none), made under the guard's lock so that no fork comes in between.
Fd listed_copy(const Fd& fd) {
  if (!fd.ok()) return Fd();
  ForkGuard& guard = ForkGuard::get();
  const std::unique_lock<std::mutex> lock = guard.hold();
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  guard.add(copy.get());
  return copy;
}

}  // namespace

void play_clone_ignoring_pidfd(bool on) { clone_ignores_pidfd = on; }

std::string status_text(int status) {
  if (status == STATUS_UNKNOWN) return "ended with an exit status that could not be known";
  return status < 0 ? "was killed by signal " + std::to_string(-status) : "exited with status " + std::to_string(status);
}

bool left_running(Ending how) {
  return how == Ending::left_running || how == Ending::unsignalled || how == Ending::group_unsignalled;
}

std::string left_running_warning(std::string_view who, pid_t pid, Ending how) {
  std::ostringstream out;
  out << who << " (process " << pid << ")";
  switch (how) {
    case Ending::left_running:
      out << " was still running " << EndWaits{}.kill_s << " s after SIGKILL";
      break;
    case Ending::unsignalled:
      out << " did not end, and no signal could be sent to it safely (this system has no pidfds, and the "
             "application may reap its children)";
      break;
    case Ending::group_unsignalled:
      out << " has ended, but not what it started in its process group, and this system cannot signal a process "
             "group safely (Linux before 6.9)";
      break;
    default:
      return {};
  }
  out << "; it is left running";
  return out.str();
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, ChildStreams streams) {
  if (argv.empty()) fail(EINVAL, "spawn");
  if (argv[0].empty()) fail(ENOENT, "could not start " + argv[0]);
  look_at_left();
  const std::vector<std::string> files = candidates(argv[0]);
  std::vector<const char*> file_ptrs;
  for (const auto& f : files) file_ptrs.push_back(f.c_str());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Made before the lock is taken, so that a child that fails to start goes after the lock is given back.
  ChildProcess child;
  child.own_group_ = streams.own_process_group;
  child.owner_ = ::getpid();
  ForkGuard& guard = ForkGuard::get();
  std::unique_lock<std::mutex> lock = guard.hold();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (streams.pipe_stdin) make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  if (streams.pipe_stderr) make_pipe(err_r, err_w);
  // The caller's descriptor for its standard input, moved above the standard ones like a pipe's end.
  Fd stdin_copy;
  int in = in_r.get();
  if (!streams.pipe_stdin && streams.stdin_fd >= 0) {
    in = streams.stdin_fd;
    if (in <= 2) {
      stdin_copy = Fd(::fcntl(in, F_DUPFD_CLOEXEC, 3));
      if (!stdin_copy.ok()) fail(errno, "fcntl");
      in = stdin_copy.get();
    }
  }
  Launch launch{file_ptrs.data(), file_ptrs.size(), args.data(), environ};
  launch.in = in;
  launch.out = out_w.get();
  launch.err = err_w.get();
  launch.own_group = streams.own_process_group;
  child.pid_ = clone_child(launch, child.pidfd_, child.proc_);
  if (launch.error != 0) {
    // It is ending at once. It is reaped as any child is, once it has ended (the application's reaper may come
    // first), and left with the children looked at later if it takes longer than a moment: never waited for
    // by an id that may be another's by then. Its descriptors were never listed.
    lock.unlock();
    if (child.group_gone_by(after(FAILED_START_WAIT_S), {})) child.reap_ended();
    fail(launch.error, "could not start " + argv[0]);
  }
  child.in_ = std::move(in_w);
  child.out_ = std::move(out_r);
  child.err_ = std::move(err_r);
  for (const Fd* fd : {&child.in_, &child.out_, &child.err_, &child.pidfd_, &child.proc_}) guard.add(fd->get());
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      owner_(o.owner_),
      own_group_(o.own_group_),
      reaped_(o.reaped_),
      taken_(o.taken_),
      left_(o.left_),
      status_(std::exchange(o.status_, std::nullopt)),
      pidfd_(std::move(o.pidfd_)),
      proc_(std::move(o.proc_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  ChildProcess taken(std::move(o));
  // Our child, if any, leaves with `taken` and is ended there.
  std::swap(pid_, taken.pid_);
  std::swap(owner_, taken.owner_);
  std::swap(own_group_, taken.own_group_);
  std::swap(reaped_, taken.reaped_);
  std::swap(taken_, taken.taken_);
  std::swap(left_, taken.left_);
  std::swap(status_, taken.status_);
  std::swap(pidfd_, taken.pidfd_);
  std::swap(proc_, taken.proc_);
  std::swap(in_, taken.in_);
  std::swap(out_, taken.out_);
  std::swap(err_, taken.err_);
  return *this;
}

ChildProcess::~ChildProcess() {
  drop(in_);
  drop(out_);
  drop(err_);
  if (pid_ > 0 && !reaped_ && !left_ && ours()) {
    try {
      const bool sent = signal_group(SIGKILL);
      if (group_gone_by(after(sent ? EndWaits{}.kill_s : 0), {})) reap_ended();
    } catch (...) {  // a destructor throws nothing: what was not done is done by the look at the children left
    }
    // One that no signal could end yet goes on being looked at, never left a zombie for good.
    if (!reaped_ && !taken_) leave(std::move(*this));
  }
  drop(pidfd_);
  drop(proc_);
}

void ChildProcess::drop(Fd& fd) {
  if (!fd.ok()) return;
  ForkGuard& guard = ForkGuard::get();
  const std::unique_lock<std::mutex> lock = guard.hold();
  guard.close(fd.release());
}

bool ChildProcess::ours() const { return owner_ == ::getpid(); }

int ChildProcess::waitid_child(siginfo_t& info, int options, bool& by_id) const {
  by_id = false;
  int rc = -1;
  if (pidfd_.ok()) {
    while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, options)) != 0 && errno == EINTR) {
    }
    // A system with pidfds but without waitid's P_PIDFD (before Linux 5.4) refuses it (EINVAL): by the id then.
    if (rc == 0 || errno != EINVAL) return rc;
  }
  by_id = true;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, options)) != 0 && errno == EINTR) {
  }
  return rc;
}

std::optional<bool> ChildProcess::unreaped() const {
  if (pidfd_.ok()) return send_through(pidfd_.get(), 0, 0) == 0 || errno == EPERM;
  if (!proc_.ok()) return std::nullopt;
  // The folder of a reaped process answers nothing, also once its id is another's.
  struct stat st {};
  if (::fstatat(proc_.get(), "stat", &st, 0) == 0) return true;
  if (errno == ESRCH || errno == ENOENT) return false;
  return std::nullopt;
}

// A look by the id counts only as far as the child's own handle confirms it: once the child has been reaped,
// the id may name a process of the application's, which is never taken for the child. Where nothing can
// confirm it, the child is taken to be running while a look says so (nothing is ever done to it by its id but
// the looks and the reap), and never reaped by its id once a look says it has ended.
bool ChildProcess::held() {
  if (pid_ <= 0 || reaped_ || taken_ || !ours()) return false;
  siginfo_t info{};
  bool by_id = false;
  if (waitid_child(info, WEXITED | WNOHANG | WNOWAIT, by_id) != 0) {
    taken_ = true;  // another reaped it: its id is not ours any more, and its status is what its pidfd kept
    ask_kept_status();
    return false;
  }
  const bool ended = info.si_pid == pid_;  // else (WNOHANG) nothing has ended
  if (by_id) {
    const std::optional<bool> still = unreaped();
    if (still == false || (!still && ended)) {
      taken_ = true;
      ask_kept_status();
      return false;
    }
  }
  if (ended) status_ = status_of(info);
  return true;
}

// Reaped once it is seen to have ended (a look, then the reap at once): never a wait, as without a pidfd its id
// is all the reap has, and the id may be another process's by the time the child is known to have ended.
void ChildProcess::reap_ended() {
  if (pid_ <= 0 || reaped_ || taken_ || left_ || !ours()) return;
  if (!held() || !status_) return;
  siginfo_t info{};
  bool by_id = false;
  if (waitid_child(info, WEXITED | WNOHANG, by_id) != 0 || info.si_pid != pid_) {
    taken_ = true;  // another came between the look and the reap
    return;
  }
  status_ = status_of(info);
  reaped_ = true;
  drop(pidfd_);
  drop(proc_);
}

// Never recorded as unknown: a later ask may still find what the system had not stored yet.
void ChildProcess::ask_kept_status() {
  if (!status_) status_ = kept_status(pidfd_.get());
}

bool ChildProcess::ended() const { return status_.has_value() || taken_; }

int ChildProcess::wait() {
  if (pid_ <= 0 || !ours()) return STATUS_UNKNOWN;
  if (taken_) ask_kept_status();
  if (reaped_ || taken_ || left_) return status_.value_or(STATUS_UNKNOWN);
  auto pause = WAIT_POLL_FIRST;
  while (held() && !status_) {
    if (pidfd_.ok()) {
      pollfd exit{pidfd_.get(), POLLIN, 0};
      ::poll(&exit, 1, static_cast<int>(WAIT_POLL_LONGEST.count()));
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, WAIT_POLL_LONGEST);
    }
  }
  reap_ended();
  return status_.value_or(STATUS_UNKNOWN);
}

std::optional<int> ChildProcess::try_wait() {
  if (!ours()) return STATUS_UNKNOWN;
  if (left_) return status_;
  if (taken_) ask_kept_status();
  else held();
  if (status_) return status_;
  if (taken_) return STATUS_UNKNOWN;
  return std::nullopt;
}

// Signals go through the pidfd alone, which names the child and no other process, ever. Never by an id: the
// application may reap the child at any moment (the system where SIGCHLD is ignored or SA_NOCLDWAIT is set, a
// handler, or a thread of its own that waits for any child, which nothing here can see), and its id, or its
// group's, may be another's between any look and the signal.
bool ChildProcess::kill(int signal) {
  if (!ours() || reaped_ || !pidfd_.ok()) return false;
  return send_through(pidfd_.get(), signal, 0) == 0;
}

bool ChildProcess::signal_group(int signal) {
  if (!own_group_) return kill(signal);
  if (!ours() || reaped_ || !pidfd_.ok()) return false;
  // The group through its leader's pidfd: that group alone, also once another has reaped the leader.
  if (send_through(pidfd_.get(), signal, PIDFD_SIGNAL_PROCESS_GROUP) == 0) return true;
  if (errno != EINVAL) return false;  // ESRCH: nothing of the group is left; EPERM: not ours to signal
  // A system before group signals through pidfds (Linux 6.9): the leader alone. The programs we start (the
  // render host, ffmpeg) start no processes of their own; what a wrapper leaves in its group once the leader has
  // ended cannot be reached.
  held();
  if (ended()) return false;
  return kill(signal);
}

bool ChildProcess::group_running() {
  if (pid_ <= 0 || reaped_ || !ours()) return false;
  if (held()) return !status_ || (own_group_ && live_member_of(pid_));
  // Reaped by another: what is left of its group is seen through its pidfd alone, which holds the group's id
  // while any of them (a zombie too) is left.
  if (!own_group_ || !pidfd_.ok() || send_through(pidfd_.get(), 0, PIDFD_SIGNAL_PROCESS_GROUP) != 0) return false;
  return live_member_of(pid_);
}

bool ChildProcess::discard_output(Clock::time_point until) {
  pollfd fds[2];
  nfds_t n = 0;
  for (const Fd* fd : {&out_, &err_}) {
    if (fd->ok()) fds[n++] = {fd->get(), POLLIN, 0};
  }
  if (n == 0) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  if (::poll(fds, n, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30))) <= 0) return true;
  char buf[65536];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) drop(fds[i].fd == out_.get() ? out_ : err_);
  }
  return out_.ok() || err_.ok();
}

bool ChildProcess::group_gone_by(Clock::time_point until, const ServePipes& serve) {
  for (;;) {
    if (!group_running()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    const auto step = std::min(until, now + EXIT_POLL);
    if (!(serve ? serve(step) : discard_output(step))) std::this_thread::sleep_until(step);
  }
}

Ending ChildProcess::end(const EndWaits& waits, const ServePipes& serve) {
  if (!ours()) {
    for (Fd* fd : {&in_, &out_, &err_, &pidfd_, &proc_}) drop(*fd);
    return Ending::not_ours;
  }
  look_at_left();
  close_in();
  if (pid_ <= 0 || reaped_) return Ending::itself;
  if (left_) return Ending::left_running;
  Ending how = Ending::itself;
  if (!group_gone_by(after(waits.self_s), serve)) {
    // The child itself may have ended already, and only processes it left in its group need the signals.
    const bool child_ended = ended();
    how = child_ended ? Ending::itself : Ending::sigterm;
    signal_group(SIGCONT);  // a stopped process takes SIGTERM only once it runs
    const bool sent = signal_group(SIGTERM);
    if (!group_gone_by(after(waits.term_s), serve)) {
      if (!sent) {  // no signal can reach it safely: it is left, not waited for
        left_ = true;
        leave(left_copy());
        // With a pidfd, only a group whose leader has ended is out of reach (before Linux 6.9).
        return pidfd_.ok() ? Ending::group_unsignalled : Ending::unsignalled;
      }
      if (!child_ended) how = Ending::sigkill;
      signal_group(SIGKILL);
      if (!group_gone_by(after(waits.kill_s), serve)) {
        left_ = true;
        leave(left_copy());
        return Ending::left_running;
      }
    }
  }
  // What the group wrote is in its pipes by now; only a process outside it could hold them open longer.
  const Clock::time_point until = after(waits.pipes_s);
  while (Clock::now() < until && (serve ? serve(until) : discard_output(until))) {
  }
  reap_ended();
  return how;
}

// The copy has descriptors of its own, so that this one keeps telling what it was (its pidfd) to its owner,
// who never acts on it again.
ChildProcess ChildProcess::left_copy() {
  ChildProcess copy;
  copy.pid_ = pid_;
  copy.owner_ = owner_;
  copy.own_group_ = own_group_;
  copy.status_ = status_;
  copy.pidfd_ = listed_copy(pidfd_);
  copy.proc_ = listed_copy(proc_);
  return copy;
}

void ChildProcess::leave(ChildProcess child) noexcept {
  try {
    const std::unique_lock<std::mutex> lock = ForkGuard::get().hold();
    left_children().push_back(std::move(child));
  } catch (...) {
    child.left_ = true;  // no room to keep it: it is left as it is, and its destructor only closes
  }
}

void ChildProcess::look_at_left() {
  std::vector<ChildProcess> looked;
  {
    const std::unique_lock<std::mutex> lock = ForkGuard::get().hold();
    if (left_children().empty()) return;
    looked.swap(left_children());
  }
  std::vector<ChildProcess> still;
  for (ChildProcess& child : looked) {
    // A forked copy holds none of the children of the process it copies.
    if (child.ours() && !child.group_running()) child.reap_ended();
    if (child.ours() && !child.reaped_ && !child.taken_) {
      still.push_back(std::move(child));
    } else {
      child.left_ = true;  // done with: nothing is sent to it or waited for as it goes
    }
  }
  const std::unique_lock<std::mutex> lock = ForkGuard::get().hold();
  for (ChildProcess& child : still) left_children().push_back(std::move(child));
  // Those done with go with `looked`, their descriptors closed once the lock is given back.
}

}  // namespace velmora
