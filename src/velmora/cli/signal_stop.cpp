#include "velmora/cli/signal_stop.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

#include "common/fd.h"

namespace velmora::cli {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int STOP_SIGNAL_COUNT = sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0];

// Lock-free, so the handler may use them, on whichever thread the signal lands.
std::atomic<int> wake_fd{-1};
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first stop signal asks the watcher to stop the render; every later one, of the same kind or another, is
// part of that stop and changes nothing (a closed terminal sends SIGHUP twice: the shell forwards one, the
// kernel hangs up the job). Ending the process here instead would skip the clean-up (the unfinished video, a
// half-unpacked cache entry, the render host and the decoder), none of which a signal handler can do.
extern "C" void on_stop_signal(int sig) {
  int none = 0;
  if (!first_signal.compare_exchange_strong(none, sig)) return;
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  const int fd = wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : STOP_SIGNALS) sigaddset(&set, sig);
  return set;
}

}  // namespace

struct SignalStop::State {
  std::stop_source source;
  sigset_t mask_before;  // of the thread that made it
  Fd wake_read, wake_write;
  struct sigaction previous[STOP_SIGNAL_COUNT] {};
  bool installed[STOP_SIGNAL_COUNT] = {};
  std::thread watcher;
};

SignalStop::SignalStop(std::stop_source source) : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  first_signal = 0;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;  // without a pipe, signals keep their usual effect
  state_->wake_read = Fd(ends[0]);
  state_->wake_write = Fd(ends[1]);
  wake_fd = state_->wake_write.get();
  // Only the watcher takes the stop signals: they are held off in this thread before it starts, and so in
  // every thread this one starts later (the render's), and the watcher lets them in. One thread takes them
  // one at a time (the handler's mask holds the others off meanwhile), so the first taken is the first
  // handled; with a thread each, a later signal could be handled first. Children start with no signal held.
  const sigset_t stops = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &stops, &state_->mask_before);
  State* s = state_.get();
  s->watcher = std::thread([s, stops] {
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(s->wake_read.get(), &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      s->source.request_stop();
    }
  });
  for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) {
    struct sigaction now {};
    // A signal the program was started to ignore (a background job's SIGINT) stays ignored.
    if (::sigaction(STOP_SIGNALS[i], nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction ours {};
    ours.sa_handler = on_stop_signal;
    ours.sa_mask = stops;
    ours.sa_flags = SA_RESTART;
    state_->installed[i] = ::sigaction(STOP_SIGNALS[i], &ours, &state_->previous[i]) == 0;
  }
}

SignalStop::~SignalStop() {
  // Once a signal came, the handler stays: a later signal is still part of that stop (the program is ending,
  // by a video written after all), and the handler does nothing with it.
  if (caught() == 0) {
    for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) {
      if (state_->installed[i]) ::sigaction(STOP_SIGNALS[i], &state_->previous[i], nullptr);
    }
  }
  wake_fd = -1;
  if (state_->watcher.joinable()) {
    const unsigned char zero = 0;
    (void)!::write(state_->wake_write.get(), &zero, 1);
    state_->watcher.join();
    if (caught() == 0) ::pthread_sigmask(SIG_SETMASK, &state_->mask_before, nullptr);
  }
}

// The handler's own record, there as soon as the signal has been handled: the watcher may not have read its
// byte yet when a render that finished meanwhile returns.
int SignalStop::caught() const { return first_signal; }

void SignalStop::reraise() {
  const int sig = caught();
  if (sig == 0) return;
  std::fflush(nullptr);
  // Only the first signal gets its default action back, and is let into this thread: the other stop signals
  // keep the handler, which ignores them, so one that comes now cannot end the process in its place.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  sigset_t first;
  sigemptyset(&first);
  sigaddset(&first, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &first, nullptr);
}

}  // namespace velmora::cli
