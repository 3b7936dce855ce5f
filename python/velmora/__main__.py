"""python3 -m velmora: renders an avatar speaking an audio file into an MP4 (see --help).

The same command as the velmora program, on the same video writer: its options, messages, progress lines and
exit statuses, with this command's name in the help and in the hint of a usage fault.
"""

import _thread
import logging
import os
import re
import select
import signal
import sys
import threading

from ._errors import AvatarError
from ._open import open as open_avatar

PROG = "python3 -m velmora"

HELP = f"""usage: {PROG} render <avatar> <audio> [-o OUT.mp4] [--quiet]
       {PROG} --help

Renders the avatar speaking the audio into an MP4 video (H.264 video, AAC audio).

  <avatar>           an avatar on this machine: an avatar file or an unpacked avatar folder
  <audio>            the speech: one audio or video file (WAV, MP3, FLAC, Ogg, M4A, MP4,
                     WebM, AAC, AIFF, ...); a playlist or a list of files is refused
  -o, --output FILE  the video to write; default: the audio's file name with .mp4, in the
                     working folder (speech.wav gives speech.mp4), or with .velmora.mp4
                     where that would be the audio itself (clip.mp4 in the working folder
                     gives clip.velmora.mp4). The default never replaces a file: where
                     something has that name, the command says so and ends (status 1).
                     An existing file named with -o is replaced only once the new video
                     is complete; a symbolic link keeps pointing at the new video. The
                     video is always an MP4: a name that does not end in .mp4 is refused
                     (status 2). An MP4 needs a regular file it can seek in: a FIFO, a
                     device or a socket is refused, and so are the audio, the avatar, and
                     any name inside an avatar folder.
  -q, --quiet        no progress, no summary and no warnings
  -h, --help         this text

While it renders, progress (frames, seconds of audio done, frames a second, and the time left
once 2 s or a tenth of the audio have been rendered) is shown on standard error when that is a
terminal. Exit status: 0 when the video is written, 1 when the render fails, 2 for a wrong
command line. Interrupted by SIGINT (Ctrl-C), SIGTERM or SIGHUP (its terminal closed), it
removes its unfinished file, leaves an existing one as it was, and ends by that signal,
which a shell shows as status 130, 143 or 129. More of these signals while it stops (a closed
terminal sends two, a second Ctrl-C) change nothing: it still cleans up, within a fraction of
a second, and ends by the first. Of signals that come together, before it has taken one,
SIGTERM counts over SIGHUP and SIGHUP over SIGINT. A signal that comes once the finished video
has been renamed onto its name cancels nothing: the video is written (status 0).
"""

OK, FAILED, USAGE = 0, 1, 2
PROGRESS_EVERY_S = 0.25
# The time left is estimated from the pace over at least this much rendering or this share of the audio:
# the first frames come after the engine's start-up and tell little of its pace.
ESTIMATE_AFTER_S = 2.0
ESTIMATE_AFTER_SHARE = 0.1
# Signals that stop a render (the file in progress is removed) instead of ending the process at once.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Which of them counts when several wait together at the first look: a supervisor's SIGTERM over a closed
# terminal's SIGHUP over Ctrl-C. Signals that wait together reach a process as a set, in no order it could see.
STOP_SIGNAL_PREFERENCE = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


class UsageFault(Exception):
    pass


class Options:
    def __init__(self):
        self.help = self.quiet = False
        self.avatar = self.audio = self.output = ""


def parse(args):
    o = Options()
    if not args:
        raise UsageFault("no command given")
    if args[0] in ("-h", "--help"):
        o.help = True
        return o
    if args[0] != "render":
        raise UsageFault(f"unknown command '{args[0]}'")
    positional = []
    options_end = False
    i = 1
    while i < len(args):
        a = args[i]
        if options_end or not a.startswith("-") or a == "-":
            positional.append(a)
        elif a == "--":
            options_end = True
        elif a in ("-h", "--help"):
            o.help = True
        elif a in ("-q", "--quiet"):
            o.quiet = True
        elif a in ("-o", "--output"):
            if i + 1 == len(args) or not args[i + 1]:
                raise UsageFault(f"{a} needs a file name")
            i += 1
            o.output = args[i]
        elif a.startswith("--output="):
            o.output = a[len("--output="):]
            if not o.output:
                raise UsageFault("--output needs a file name")
        else:
            raise UsageFault(f"unknown option '{a}'")
        i += 1
    if o.help:
        return o
    if not positional:
        raise UsageFault("missing <avatar> and <audio>")
    if len(positional) == 1:
        raise UsageFault("missing <audio>")
    if len(positional) > 2:
        raise UsageFault(f"unexpected argument '{positional[2]}'")
    o.avatar, o.audio = positional
    return o


def default_output(audio):
    """The audio's file name (without the slashes a folder's name may end in) with its extension replaced by .mp4,
    in the working folder; where that names the audio itself (clip.mp4 in the working folder, or a link to it),
    .velmora.mp4 in place of .mp4, as often as it takes. Empty when the audio's name gives none ("/", ".", "..").
    run() never lets this name replace a file."""
    base = os.path.basename(audio.rstrip("/"))
    if not base.strip("."):
        return ""
    stem = os.path.splitext(base)[0]
    name = stem + ".mp4"
    while same_file(name, audio):
        stem += ".velmora"
        name = stem + ".mp4"
    return name


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return False


def mp4_name(output):
    """The writer makes an MP4 whatever the name says, so only an .mp4 name (in any case) is taken."""
    return os.path.splitext(output)[1].lower() == ".mp4"


def duration_text(s):
    whole = int(s + 0.5)
    if whole < 60:
        return f"{whole} s"
    if whole < 3600:
        return f"{whole // 60}:{whole % 60:02d}"
    return f"{whole // 3600}:{whole // 60 % 60:02d}:{whole % 60:02d}"


def progress_line(p, since=None):
    """Frames, seconds of audio done (of the total when known), frames a second, and the time left at the pace
    since `since` (an earlier report of the same render; by default its start), once that pace is measured over
    ESTIMATE_AFTER_S of rendering or ESTIMATE_AFTER_SHARE of the audio."""
    fps = p.frames / p.elapsed_seconds if p.elapsed_seconds > 0 else 0.0
    frames = "frame" if p.frames == 1 else "frames"
    if p.total_seconds is None:
        return f"velmora: {p.frames} {frames}, {p.seconds:.1f} s audio, {fps:.1f} fps"
    line = f"velmora: {p.frames} {frames}, {p.seconds:.1f} of {p.total_seconds:.1f} s audio, {fps:.1f} fps"
    audio = p.seconds - (since.seconds if since is not None else 0.0)
    spent = p.elapsed_seconds - (since.elapsed_seconds if since is not None else 0.0)
    if audio > 0 and spent > 0 and (spent >= ESTIMATE_AFTER_S or audio >= ESTIMATE_AFTER_SHARE * p.total_seconds):
        left = max(0.0, p.total_seconds - p.seconds) * spent / audio
        line += f", about {duration_text(left)} left"
    return line


def put(err, text):
    """Writes `text` to standard error, which may be a terminal that has gone (closed: SIGHUP) or a pipe nobody
    reads: what cannot be written is dropped, as the velmora program drops it, and the command ends as it would
    have."""
    try:
        err.write(text)
        err.flush()
    except OSError:
        drop_unwritten(err)


def drop_unwritten(stream):
    """What `stream` could not write is dropped: its descriptor goes to /dev/null, where the buffered rest goes
    too (else the interpreter would try it again at exit, and say so)."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, stream.fileno())
        finally:
            os.close(null)
        stream.flush()
    except (OSError, ValueError):
        pass


class ReaderGone(Exception):
    """The reader of standard output has gone (EPIPE): the command ends by SIGPIPE, as the velmora program and
    other Unix tools do."""


def say(out, text):
    """Writes `text` to standard output; ReaderGone when its reader has gone, and what cannot be written
    otherwise (a full disk) is dropped."""
    try:
        out.write(text)
        out.flush()
    except BrokenPipeError:
        drop_unwritten(out)
        raise ReaderGone() from None
    except OSError:
        drop_unwritten(out)


class ProgressView:
    """The progress line on a terminal, redrawn in place at most every PROGRESS_EVERY_S."""

    def __init__(self, err, on):
        self.err, self.on, self.shown_at, self.last = err, on, 0.0, None
        self.drawn = False  # the progress is on the current line
        self.first = None  # the pace of the time left is taken from here

    def show(self, p):
        if not self.on:
            return
        if self.first is None:
            self.first = p
        self.last = p
        if self.drawn and p.elapsed_seconds - self.shown_at < PROGRESS_EVERY_S:
            return
        self._draw(p)
        self.shown_at = p.elapsed_seconds

    def finish(self):
        """Leaves the latest state on its own line."""
        if self.drawn:
            self._draw(self.last)
            put(self.err, "\n")
            self.drawn = False

    def clear(self):
        """Clears the line, so that an error starts on a clean one."""
        if self.drawn:
            put(self.err, "\r\x1b[K")
            self.drawn = False

    def note(self, line):
        """`line` on a line of its own; the progress comes back below it at the next report."""
        self.clear()
        put(self.err, line + "\n")

    def _draw(self, p):
        # Marked drawn first: a stop's KeyboardInterrupt may come in the middle of the write, and the line
        # must still be cleared for the cancel line (clearing a line that was not drawn costs nothing).
        self.drawn = True
        put(self.err, f"\r{progress_line(p, self.first)}\x1b[K")


class LibraryLog(logging.Handler):
    """The library's warnings (its "velmora" logger) into the view, each on a line of its own: none with --quiet,
    and none once a stop was asked, as the render then ends with the one line that says it was cancelled (what
    the library says of the render host it had to stop, and of the next render, is for applications that render
    on)."""

    def __init__(self, view, quiet, stopping):
        super().__init__(logging.WARNING)
        self.view, self.quiet, self.stopping = view, quiet, stopping

    def emit(self, record):
        if not self.quiet and not self.stopping():
            self.view.note(one_line(record.getMessage()))


def one_line(text):
    """Errors and details may hold several lines (FFmpeg's, a child's standard error); an error is one line. The
    lines are kept apart by "; ", or by a blank after a line that ends in a colon and so introduces the next;
    blank lines and the blanks around each line are dropped."""
    out = ""
    for line in re.split("[\r\n]", text):
        line = line.strip(" \t")
        if not line:
            continue
        if out:
            out += " " if out.endswith(":") else "; "
        out += line
    return out


def say_error(err, text):
    put(err, f"velmora: {one_line(text)}\n")


def error_text(e):
    """An error with its detail, as the velmora program shows them."""
    if not isinstance(e, AvatarError) or e.detail is None:
        return str(e)
    detail = e.detail
    # A file error of the library keeps its own text as strerror.
    text = detail.strerror if isinstance(detail, OSError) and detail.strerror else str(detail)
    return f"{e} ({one_line(text)})"


def run(args, out=None, err=None, err_is_terminal=False, stopping=lambda: False, settle=lambda: None):
    """Runs the command line `args` and returns its exit status; KeyboardInterrupt when a signal stopped it,
    after the message; ReaderGone when the reader of `out` has gone. Every error is one line on `err`, and so is
    each warning the library logs meanwhile (none with --quiet, none once `stopping()` is true). `settle()` is
    called once the video is in place: from then on a stop cancels nothing, and the caller's KeyboardInterrupt
    must not come (SignalStop.settle). A KeyboardInterrupt that comes once the render has put its video in
    place cancels nothing: the command reports the video as written."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        o = parse(args)
    except UsageFault as fault:
        say_error(err, f"{fault} (see {PROG} --help)")
        return USAGE
    if o.help:
        say(out, HELP)
        return OK
    named = bool(o.output)
    if not named:
        o.output = default_output(o.audio)
    if not o.output:
        say_error(err, f"no video name can be made from the audio's name '{o.audio}': name the video with -o "
                       f"(see {PROG} --help)")
        return USAGE
    # Only what the words show is a usage fault. What the files refuse as the video (the audio, the avatar, a
    # FIFO, ...) is the library's refusal, a failure like the others, from the one place that knows them all.
    if not mp4_name(o.output):
        say_error(err, f"the video is written as MP4, so its name must end in .mp4, not '{o.output}' "
                       f"(see {PROG} --help)")
        return USAGE
    # A name the user did not give never replaces a file (whatever is there: a file, a link, a folder). Looked at
    # once, before anything renders: a file put at that name while the render runs is still replaced at the commit.
    if not named and os.path.lexists(o.output):
        say_error(err, f"'{o.output}' exists, and a video named after its audio never replaces a file (name it with "
                       f"-o to replace it)")
        return FAILED

    view = ProgressView(err, err_is_terminal and not o.quiet)
    library_log = LibraryLog(view, o.quiet, stopping)
    frames = None
    opened = False
    try:
        logging.getLogger("velmora").addHandler(library_log)
        try:
            with open_avatar(o.avatar) as avatar:
                opened = True
                frames = avatar.render(o.audio, out_mp4=o.output, progress=view.show)
                settle()
                view.finish()  # before the avatar closes, which may log what became of its engine
        except KeyboardInterrupt:
            # A stop comes once at most (see SignalStop), here or in the render: after the video was put in
            # place (the avatar was closed on the way out) it cancels nothing.
            if frames is None:
                raise
            settle()
            view.finish()
    except KeyboardInterrupt:
        view.clear()
        say_error(err, "the render was cancelled" if opened else "opening the avatar was cancelled")
        raise
    except Exception as e:  # noqa: BLE001  (every failure is one line and status 1)
        view.clear()
        say_error(err, error_text(e))
        return FAILED
    finally:
        logging.getLogger("velmora").removeHandler(library_log)
    if not o.quiet:
        say(out, f"velmora: wrote {frames} frames to {o.output}\n")
    return OK


def open_standard_streams():
    """Opens a standard input, output or error the command was started without on /dev/null, before anything
    else takes its number (a pipe or a file that the library opens, into which the command's lines would
    then go), and gives Python's sys.stdout and sys.stderr a stream again where it had none."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            continue
        except OSError:
            pass
        try:
            null = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
        except OSError:
            continue
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
    for name, fd in (("stdout", 1), ("stderr", 2)):
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, "w", errors="backslashreplace", closefd=False))


def _no_interrupt(signum, frame):
    """The handler of the stop signals once a stop cannot cancel anything (see SignalStop.settle)."""


def signal_fd(signals):
    """A signalfd of `signals` (close-on-exec): readable while one of them waits, without taking it. None where the
    system has none (a sandbox that refuses it) or the C library cannot be reached."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        mask = ctypes.create_string_buffer(128)  # a sigset_t
        libc.sigemptyset(mask)
        for sig in signals:
            libc.sigaddset(mask, int(sig))
        fd = libc.signalfd(-1, mask, os.O_CLOEXEC)
    except (ImportError, OSError, AttributeError):
        return None
    return fd if fd >= 0 else None


def preferred(waiting):
    """The first signal of STOP_SIGNAL_PREFERENCE in `waiting`, or None."""
    return next((sig for sig in STOP_SIGNAL_PREFERENCE if sig in waiting), None)


class SignalStop:
    """SIGINT, SIGTERM and SIGHUP stop a render in progress (its file is removed): the first one raises
    KeyboardInterrupt in the main thread, once, and every later one, of the same kind or another, is part of that
    stop and raises nothing. As in the velmora program, the signals are held off in every thread (this one's mask
    is inherited by every thread started after it, the library's too) and taken by a thread of this class alone,
    which looks at every stop signal waiting before it takes one and takes the first of STOP_SIGNAL_PREFERENCE
    among them; that thread passes it on as the signal itself would come (_thread.interrupt_main), which the
    library's Ctrl-C handling then sees. A signal the program was started to ignore stays ignored. Make one
    before any thread is started; the process ends after it (the signals stay held off)."""

    def __init__(self):
        self.first = None
        self.settled = False
        self.lock = threading.Lock()
        self.handled = [sig for sig in STOP_SIGNALS if signal.getsignal(sig) not in (signal.SIG_IGN, None)]
        signal.pthread_sigmask(signal.SIG_BLOCK, self.handled)
        for sig in self.handled:
            signal.signal(sig, signal.default_int_handler)
        if self.handled:
            threading.Thread(target=self._take, name="velmora stop signals", daemon=True).start()

    def _take(self):
        fd = signal_fd(self.handled)
        while self.first is None:
            sig = self._look(fd) if fd is not None else self._wait()
            if sig is None:
                continue
            with self.lock:
                self.first = sig
                if not self.settled:
                    _thread.interrupt_main(sig)
        # Any later one is part of the same stop: taken and dropped.
        while True:
            if fd is not None:
                os.read(fd, 4096)
            else:
                signal.sigwait(self.handled)

    def _look(self, fd):
        """Waits until a stop signal waits, without taking it; then looks once at every one waiting (one call, so
        the look is a single moment, whatever the interpreter's lock costs this thread) and takes the preferred."""
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        poller.poll()
        sig = preferred(signal.sigpending() & set(self.handled))
        return sig if sig is not None and signal.sigtimedwait([sig], 0) is not None else None

    def _wait(self):
        """Where the system has no signalfd: the first signal is taken as it comes (the kernel hands out the lowest
        number of those waiting), and what else waits is looked at once this thread runs again, the preferred one
        taken in its place."""
        sig = signal.sigwait(self.handled)
        chosen = preferred((signal.sigpending() & set(self.handled)) | {sig})
        return chosen if chosen == sig or signal.sigtimedwait([chosen], 0) is not None else sig

    def caught(self):
        """The first stop signal that came, or None."""
        return self.first

    def settle(self):
        """From here on a stop cancels nothing: no signal raises KeyboardInterrupt any more, not even one that
        came a moment ago and whose KeyboardInterrupt has not been raised yet. Idempotent: call it again where a
        KeyboardInterrupt may have cut the previous call short."""
        with self.lock:
            self.settled = True
        for sig in self.handled:
            signal.signal(sig, _no_interrupt)


def main(args=None):
    open_standard_streams()
    # A supervisor that ignores SIGCHLD passes that on; the children the library starts are waited for.
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    stop = SignalStop()
    status = FAILED
    reader_gone = False
    try:
        try:
            status = run(sys.argv[1:] if args is None else args, err_is_terminal=sys.stderr.isatty(),
                         stopping=lambda: stop.caught() is not None, settle=stop.settle)
        except ReaderGone:
            reader_gone = True
        finally:
            stop.settle()
    except KeyboardInterrupt:
        stop.settle()  # the interrupt may have come inside the first call; it comes only once
    # From here on no KeyboardInterrupt can come. Ended as the first signal asked, once the unfinished file is
    # gone (the caller sees the signal, also when the terminal has gone and nothing more can be written); a
    # command whose video is in place ends with its status, whatever came after.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            drop_unwritten(stream)
    sig = signal.SIGPIPE if reader_gone else stop.caught() if status != OK else None
    if sig is None:
        return status
    signal.signal(sig, signal.SIG_DFL)
    signal.raise_signal(sig)  # to this thread, where it waits while held off
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [sig])
    return FAILED


if __name__ == "__main__":
    sys.exit(main())
