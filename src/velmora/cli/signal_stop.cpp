#include "velmora/cli/signal_stop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "common/fd.h"

namespace velmora::cli {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t only(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  return set;
}

// Takes `sig` when it waits; true when it was taken here.
bool take(int sig) {
  const sigset_t one = only(sig);
  const timespec now{0, 0};
  return ::sigtimedwait(&one, nullptr, &now) == sig;
}

// The first signal of STOP_SIGNAL_PREFERENCE that is in both sets; 0 when none is.
int preferred(const sigset_t& watched, const sigset_t& waiting) {
  for (const int sig : STOP_SIGNAL_PREFERENCE) {
    if (sigismember(&watched, sig) == 1 && sigismember(&waiting, sig) == 1) return sig;
  }
  return 0;
}

}  // namespace

struct SignalStop::State {
  std::stop_source source;
  sigset_t watched;          // the stop signals the program was not started to ignore
  sigset_t mask_before;      // of the thread that made it
  bool holding = false;      // `watched` is held off in that thread (and those it starts)
  std::atomic<int> first{0};
  std::atomic<bool> done{false};
  Fd signals;                // a signalfd of `watched`; not there where the system refuses one
  Fd wake;                   // an eventfd that ends the signalfd watch
  std::thread watcher;

  void count(int sig) {
    int none = 0;
    if (first.compare_exchange_strong(none, sig)) source.request_stop();
  }

  // Waits until a stop signal waits, without taking it; then looks once at every stop signal waiting (one
  // call, so the look is a single moment) and takes the preferred one. Any later one is read off and dropped.
  void watch_signal_fd() {
    for (;;) {
      pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return watch_by_waits();
      }
      if (fds[1].revents != 0) return;
      if (first == 0) {
        sigset_t waiting;
        if (::sigpending(&waiting) != 0) sigemptyset(&waiting);
        if (const int sig = preferred(watched, waiting); sig != 0 && take(sig)) count(sig);
        continue;
      }
      signalfd_siginfo dropped[4];
      while (::read(signals.get(), dropped, sizeof dropped) > 0) {
      }
    }
  }

  // Where the system has no signalfd: the first signal is taken as it comes (the kernel hands out the lowest
  // number of those waiting), and what else waits is looked at at once, the preferred one taken in its place.
  // The watch ends within TICK of stop_watching().
  void watch_by_waits() {
    constexpr timespec TICK{0, 50'000'000};
    while (!done) {
      const int sig = ::sigtimedwait(&watched, nullptr, &TICK);
      if (sig <= 0 || first != 0) continue;
      sigset_t waiting;
      if (::sigpending(&waiting) != 0) sigemptyset(&waiting);
      sigaddset(&waiting, sig);
      const int chosen = preferred(watched, waiting);
      count(chosen == sig || take(chosen) ? chosen : sig);
    }
  }

  // Ends the watch: no signal is taken after it returns.
  void stop_watching() {
    if (!watcher.joinable()) return;
    done = true;
    const std::uint64_t one = 1;
    if (wake.ok()) (void)!::write(wake.get(), &one, sizeof one);
    watcher.join();
  }
};

SignalStop::SignalStop(std::stop_source source) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.source = std::move(source);
  sigemptyset(&s.watched);
  bool any = false;
  for (const int sig : STOP_SIGNALS) {
    struct sigaction now {};
    // A signal the program was started to ignore (a background job's SIGINT, nohup's SIGHUP) stays ignored.
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    sigaddset(&s.watched, sig);
    any = true;
  }
  if (!any) return;
  s.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (s.wake.ok()) s.signals = Fd(::signalfd(-1, &s.watched, SFD_CLOEXEC | SFD_NONBLOCK));
  // Held off before the watcher starts, so that every thread started later holds them off too; a child starts
  // with none held off (the library sees to it).
  ::pthread_sigmask(SIG_BLOCK, &s.watched, &s.mask_before);
  s.holding = true;
  try {
    s.watcher = std::thread([&s] { s.signals.ok() ? s.watch_signal_fd() : s.watch_by_waits(); });
  } catch (const std::system_error&) {
    // Without a watcher the signals keep their usual effect.
    ::pthread_sigmask(SIG_SETMASK, &s.mask_before, nullptr);
    s.holding = false;
  }
}

SignalStop::~SignalStop() {
  state_->stop_watching();
  // Once a signal came the stop signals stay held off: the program is ending (by that signal, or with a video
  // written after all), and a later one must not end it in the first one's place.
  if (state_->holding && caught() == 0) ::pthread_sigmask(SIG_SETMASK, &state_->mask_before, nullptr);
}

int SignalStop::caught() const { return state_->first; }

void SignalStop::reraise() {
  state_->stop_watching();  // what it counted is final
  const int sig = caught();
  if (sig == 0) return;
  std::fflush(nullptr);
  // Only the first signal gets its default action back, and is let into this thread: the others stay held off,
  // so one that comes now cannot end the process in its place.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  const sigset_t first = only(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &first, nullptr);
}

}  // namespace velmora::cli
