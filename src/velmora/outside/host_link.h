#pragma once
// The link to one running render host: the child process, and one poll loop that serves its three pipes (the
// steps and requests going in, frame records and its standard error coming out) and a wake pipe for stops,
// with the time limits and the texts of every way the host can fail. The bytes themselves are host_stream.h's;
// how a host is ended is ChildProcess::end's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/child_process.h"
#include "common/wake_pipe.h"
#include "velmora/outside/host_stream.h"
#include "velmora/outside/mirel2_engine.h"

namespace velmora::detail {

// The end of a host's standard error: its last lines, kept for the details of its failures, each logged at
// DEBUG as it comes.
class StderrTail {
 public:
  // One read from the non-blocking `fd`; false at its end.
  bool read_from(int fd);
  // The last line that holds `what`; null when none does.
  const std::string* last_with(std::string_view what) const;
  // The lines kept, or "(nothing on its standard error)".
  std::string text() const;

 private:
  void keep(std::string line);

  std::string partial_;
  std::deque<std::string> lines_;
};

// One running host, from its start to its end. A stream runs as start_stream, queue_chunk and pump until no
// frame is owed, queue_flush and pump until the answer has come; take_frame hands the frames out as they come.
// The audio sent ahead of the frames read is bounded (the chunk the host renders and the next), so an
// interrupt finds at most that much to be rendered before the host answers; the host's pace, measured chunk
// by chunk, tells how long that takes. Not thread-safe, but for wake().
class HostLink {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  // Starts `host` on `source` and reads its hello line; fails as Mirel2Engine's constructor says. Whatever
  // fails once the host runs ends it (ChildProcess::end, with time for its clean-up).
  HostLink(const std::string& host, const std::string& source, const Mirel2Options& options, std::stop_token stop);
  // Ends a host still running (end_host).
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  double fps() const { return from_host_.hello().fps; }
  const std::optional<std::string>& stop_reason() const { return stop_reason_; }

  // Wakes the wait for the host at once; safe from any thread.
  void wake() noexcept { wake_.wake(); }
  // Whether this process started the host: a copy made by fork() never talks to it.
  bool ours() const { return child_.ours(); }
  // Whether the host can take a stream: it has not ended, or been ended. One that ended since the last stream
  // is reaped here, and said so (a warning).
  bool usable();

  // A new stream, watching `stop`: the host's stream state is reset before the first sample. EngineFailed once
  // the host has gone. This and each step of a stream (pump, take_frame) fail with EngineFailed "this avatar
  // renders only in the process that opened it" in a process that did not start the host (a copy made by
  // fork(), also of a stream that was running then).
  void start_stream(std::stop_token stop = {});
  // A chunk may end inside a sample: its odd byte waits for the next chunk.
  void queue_chunk(std::shared_ptr<const Pcm> chunk) { to_host_.queue_chunk(std::move(chunk)); }
  // The end of the stream's audio: the flush renders what is owed, and only the records up to the last frame
  // slot that holds audio are kept. A stream without samples needs no flush: it gives no frame.
  void queue_flush();
  // Bytes or samples still wait to go to the host.
  bool writing() const { return to_host_.pending(); }
  // The answer to a flush has not come whole.
  bool answer_owed() const { return from_host_.marker_owed(); }
  // The host still owes records for the chunks that the samples sent so far complete.
  bool frames_owed() const;
  std::optional<Frame> take_frame();
  void stream_done() {
    stop_reason_ = to_host_.samples() == 0 ? "no audio" : "end-of-flush marker";
    stream_open_ = false;
  }

  // Waits until the host takes input or sends output (serving every pipe), or a stop request wakes the wait.
  // EngineFailed when the host has ended, or did neither within the stall limit (it is then ended). False
  // when `until` came first.
  bool pump();

  // After a stream that did not run to its end (nothing to do after one that did, or before the first): the
  // rest of its audio is dropped, and the host is brought back to a clean stream (recover) at the next stream's
  // start (recovery_owed), so that neither a stop nor an abandon waits for the host. Never throws.
  void interrupt() noexcept;
  bool recovery_owed() const { return recovery_owed_; }
  enum class Recovery { clean, gone, stopped };
  // Brings the host back to a clean stream: it renders what it still owes (dropped), then answers a reset, a
  // flush and a reset. It is waited for as long as it makes progress, each time for what its measured pace
  // predicts for a chunk (times PACE_SLACK, plus progress_wait_s), within the stall limit, and in all no longer
  // than recovery_limit_s; a host that makes no progress (or does not come back by then) is ended, with a
  // warning, and the next stream starts a new one (gone). Only before its first frame has the host no pace, and
  // then the stall limit alone bounds the wait. `stop` ends the wait (stopped: the recovery is still owed, and
  // goes on from where it was). Never throws.
  Recovery recover(const std::stop_token& stop = {}) noexcept;
  // Closes the host's input (it ends at end of input) and gives it close_wait_s to exit by itself, then ends
  // it; logs which of them ended it. A host that still owes a recovery (a render left early or stopped) or is
  // in a stream that did not run to its end is ended at once, without a warning; where no signal can reach it,
  // one that a render left early (not stopped) is first let render what it owes (let_it_finish). Never throws.
  void finish() noexcept;

 private:
  // What one round of the poll loop saw.
  struct Served {
    bool any = true;         // there was a pipe to wait on
    bool progress = false;   // the host took input or sent output
    bool woken = false;      // a stop request woke the wait
    bool exited = false;     // the host itself has ended (its output may still be held open by others)
    bool timed_out = false;  // the deadline has passed
  };

  void read_hello(const std::stop_token& stop);
  // One poll over the pipes still open (the host's input too, when `with_input` and bytes wait for it) and the
  // wake pipe, until `deadline` at most; then serves those that are ready.
  Served serve_pipes(bool with_input, Deadline deadline);
  bool write_some();
  bool read_output();
  // One wait in a recovery: true once the host took input or sent output (or a stop request woke the wait),
  // false when `until` passed without either. EngineFailed when the host has ended.
  bool await_progress(Deadline until);
  // How long a recovery waits for the host's next progress.
  double progress_wait_s() const;
  // The longest a recovery waits in all: the stall limit for each chunk the host may owe (CHUNKS_AHEAD, and the
  // flush's chunk of silence), or without one, the wait for progress for each; nothing when neither is known.
  std::optional<double> recovery_limit_s() const;
  // Takes the pace of the chunks rendered since the last mark (a chunk counts from its first record), and lets
  // the host have the audio of the chunk it renders and of the next.
  void note_records();

  EndWaits end_waits(double self_s) const;
  ServePipes serve_while_ending();
  // Ends the host and every process of its group (ChildProcess::end): its input closed and `self_s` for it
  // to end by itself (it has ended, or closed its output), then SIGCONT and SIGTERM and term_wait_s for their
  // clean-up (a host deletes its staged model copies), then SIGKILL; what they still write is read meanwhile,
  // so that a full pipe never holds one up. Says so when it is left running; returns its status.
  int end_host(double self_s);
  Recovery abandon(const std::string& what);
  void say_left_running(Ending how);
  // Closes the input of a host that nothing can signal and lets it render what it owes, while it makes
  // progress (each time for what its pace predicts for a chunk), until its output ends.
  void let_it_finish();

  std::string start_failure() const;
  [[noreturn]] void refused_before_hello();
  [[noreturn]] void cancelled_start();
  [[noreturn]] void no_hello_in_time();
  [[noreturn]] void stalled();
  [[noreturn]] static void not_ours();
  [[noreturn]] void host_gone();

  Mirel2Options options_;
  WakePipe wake_;  // a stop request wakes the poll loop; made before the host starts
  ChildProcess child_;
  StepWriter to_host_;
  RecordReader from_host_;
  StderrTail tail_;
  bool out_eof_ = false;
  bool err_eof_ = false;
  bool ending_ = false;  // the host is being ended: its output is no longer parsed

  bool gone_ = false;
  bool stream_open_ = false;    // a stream has started and not run to its end
  bool recovery_owed_ = false;  // an unfinished stream left the host's stream state unclean
  bool recovery_sent_ = false;  // its reset and flush have been queued
  bool stopped_ = false;        // that stream ended by its stop
  std::stop_token stream_stop_;
  // The host's pace: seconds per frame record, over the chunks it rendered; counted from a mark.
  std::optional<double> seconds_per_record_;
  Clock::time_point pace_mark_{};
  std::uint64_t pace_mark_chunks_ = 0;
  bool said_left_ = false;  // the warning that it was left running has been given
  std::string gone_detail_;
  std::optional<std::string> stop_reason_;
};

}  // namespace velmora::detail
