#pragma once
// The command line's stop signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP (its terminal closed) ask the render to
// stop, so that it removes its unfinished file, instead of ending the process where it stands.
#include <signal.h>

#include <memory>
#include <stop_token>

namespace velmora::cli {

// Which of the stop signals counts when several wait together at the first look: a supervisor's SIGTERM over a
// closed terminal's SIGHUP over Ctrl-C. Signals that wait together reach a process as a set, in no order it
// could see, so the choice among them is this fixed one.
inline constexpr int STOP_SIGNAL_PREFERENCE[] = {SIGTERM, SIGHUP, SIGINT};

// While it lives, SIGINT, SIGTERM and SIGHUP ask `source` to stop instead of ending the process. Only the first
// one counts: any later one, of the same kind or another, is part of the same stop and changes nothing, so the
// clean-up always runs to its end. The first is the first one taken: the signals are held off in every thread
// (in the thread that makes it, and so in the threads that one starts later: make it before any) and taken by
// its own thread alone, which looks at every stop signal waiting before it takes one, and takes the first of
// STOP_SIGNAL_PREFERENCE among them. A signal the program was started to ignore stays ignored. The thread's
// signal mask is put back when it is destroyed, unless a signal came (the process is then ending, and a later
// signal must not end it in the first one's place). At most one lives at a time.
class SignalStop {
 public:
  explicit SignalStop(std::stop_source source);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The signal that asked to stop; 0 when none came.
  int caught() const;

  // When a signal came: restores that signal's default action and sends it to this thread again, so the caller
  // of the program sees it ended by the first signal, whatever came after it. Returns only when no signal came.
  // (A command whose video was written does not call it: the signal came too late to cancel anything.)
  void reraise();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::cli
