#pragma once
// The command line's stop signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP (its terminal closed) ask the render to
// stop, so that it removes its unfinished file, instead of ending the process where it stands.
#include <memory>
#include <stop_token>

namespace velmora::cli {

// While it lives, SIGINT, SIGTERM and SIGHUP ask `source` to stop instead of ending the process, so an
// interrupted render removes its unfinished file. Only the first one counts: any later one, of the same kind
// or another, is part of the same stop and changes nothing, so the clean-up always runs to its end. The
// signals are taken by its own thread alone, one at a time (held off in the thread that makes it, and so in the
// threads that one starts later; make it before any), so the first taken is the first handled. The handlers
// it replaced and the thread's signal mask are put back when it is destroyed, unless a signal came (the
// process is then ending, and a later signal must not end it in the first one's place). At most one lives at
// a time.
class SignalStop {
 public:
  explicit SignalStop(std::stop_source source);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The signal that asked to stop; 0 when none came.
  int caught() const;

  // When a signal came: restores that signal's default action and sends it to this thread again, so the caller
  // of the program sees it ended by the first signal, whatever came after it. Returns only when no signal
  // came. (A command whose video was
  // written does not call it: the signal came too late to cancel anything.)
  void reraise();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::cli
