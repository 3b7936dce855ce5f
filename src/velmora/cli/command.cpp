#include "velmora/cli/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/fd.h"
#include "velmora/velmora.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* HELP =
    "usage: velmora render <avatar> <audio> [-o OUT.mp4] [--quiet]\n"
    "       velmora --help\n"
    "\n"
    "Renders the avatar speaking the audio into an MP4 video (H.264 video, AAC audio).\n"
    "\n"
    "  <avatar>           an avatar on this machine: an avatar file or an unpacked avatar folder\n"
    "  <audio>            the speech: one audio or video file (WAV, MP3, FLAC, Ogg, M4A, MP4,\n"
    "                     WebM, AAC, AIFF, ...); a playlist or a list of files is refused\n"
    "  -o, --output FILE  the video to write; default: the audio's file name with .mp4, in the\n"
    "                     working folder (speech.wav gives speech.mp4), or with .velmora.mp4\n"
    "                     where that would be the audio itself (clip.mp4 in the working folder\n"
    "                     gives clip.velmora.mp4). The default never replaces a file: where\n"
    "                     something has that name, the command says so and ends (status 1).\n"
    "                     An existing file named with -o is replaced only once the new video\n"
    "                     is complete; a symbolic link keeps pointing at the new video. The\n"
    "                     video is always an MP4: a name that does not end in .mp4 is refused\n"
    "                     (status 2). An MP4 needs a regular file it can seek in: a FIFO, a\n"
    "                     device or a socket is refused, and so are the audio, the avatar, and\n"
    "                     any name inside an avatar folder.\n"
    "  -q, --quiet        no progress, no summary and no warnings\n"
    "  -h, --help         this text\n"
    "\n"
    "While it renders, progress (frames, seconds of audio done, frames a second, and the time left\n"
    "once 2 s or a tenth of the audio have been rendered) is shown on standard error when that is a\n"
    "terminal. Exit status: 0 when the video is written, 1 when the render fails, 2 for a wrong\n"
    "command line. Interrupted by SIGINT (Ctrl-C), SIGTERM or SIGHUP (its terminal closed), it\n"
    "removes its unfinished file, leaves an existing one as it was, and ends by that signal,\n"
    "which a shell shows as status 130, 143 or 129. More of these signals while it stops (a closed\n"
    "terminal sends two, a second Ctrl-C) change nothing: it still cleans up, within a fraction of\n"
    "a second, and ends by the first. Of signals that come together, before it has taken one,\n"
    "SIGTERM counts over SIGHUP and SIGHUP over SIGINT. A signal that comes once the finished video\n"
    "has been renamed onto its name cancels nothing: the video is written (status 0).\n";

constexpr double PROGRESS_EVERY_S = 0.25;
// The time left is estimated from the pace over at least this much rendering or this share of the audio:
// the first frames come after the engine's start-up and tell little of its pace.
constexpr double ESTIMATE_AFTER_S = 2.0;
constexpr double ESTIMATE_AFTER_SHARE = 0.1;

struct UsageFault {
  std::string message;
};

struct Options {
  bool help = false;
  bool quiet = false;
  std::string avatar;
  std::string audio;
  std::string output;
};

Options parse(const std::vector<std::string>& args) {
  Options o;
  if (args.empty()) throw UsageFault{"no command given"};
  if (args[0] == "-h" || args[0] == "--help") {
    o.help = true;
    return o;
  }
  if (args[0] != "render") throw UsageFault{"unknown command '" + args[0] + "'"};
  std::vector<std::string> positional;
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "-o" || a == "--output") {
      if (i + 1 == args.size() || args[i + 1].empty()) throw UsageFault{a + " needs a file name"};
      o.output = args[++i];
    } else if (a.starts_with("--output=")) {
      o.output = a.substr(9);
      if (o.output.empty()) throw UsageFault{"--output needs a file name"};
    } else {
      throw UsageFault{"unknown option '" + a + "'"};
    }
  }
  if (o.help) return o;
  if (positional.empty()) throw UsageFault{"missing <avatar> and <audio>"};
  if (positional.size() == 1) throw UsageFault{"missing <audio>"};
  if (positional.size() > 2) throw UsageFault{"unexpected argument '" + positional[2] + "'"};
  o.avatar = positional[0];
  o.audio = positional[1];
  return o;
}

// Errors and details may hold several lines (FFmpeg's, a child's standard error); an error is one line. The
// lines are kept apart by "; ", or by a blank after a line that ends in a colon and so introduces the next;
// blank lines and the blanks around each line are dropped.
std::string one_line(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += out.back() == ':' ? " " : "; ";
    out += line;
  }
  return out;
}

// The last name of `path` (after its last "/").
std::string_view last_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Where the extension of the file name `name` starts, by the rule of the other command line's os.path.splitext:
// at its last dot, unless only dots come before that one (".profile", "..x" have none); npos when it has none.
std::size_t extension_at(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || name.find_first_not_of('.') >= dot ? std::string_view::npos : dot;
}

// The writer makes an MP4 whatever the name says, so only an .mp4 name (in any case) is taken.
bool mp4_name(const std::string& output) {
  const std::string_view name = last_name(output);
  const std::size_t at = extension_at(name);
  if (at == std::string_view::npos) return false;
  std::string ext(name.substr(at));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".mp4";
}

// Standard error may be a terminal that has gone or a pipe nobody reads: what cannot be written is dropped.
void say_error(const Io& io, const std::string& text) {
  std::fprintf(io.err, "velmora: %s\n", one_line(text).c_str());
  std::fflush(io.err);
}

// `text` on standard output. A reader that has gone (EPIPE) ends the program by SIGPIPE, as it ends other Unix
// tools (the program holds SIGPIPE off so that it ends only here, where nothing is left to clean up); what
// cannot be written otherwise (a full disk) is dropped.
void say(const Io& io, const char* text) {
  errno = 0;
  if ((std::fputs(text, io.out) >= 0 && std::fflush(io.out) == 0) || errno != EPIPE) return;
  std::fflush(nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
}

std::string duration_text(double s) {
  char buf[32];
  const auto whole = static_cast<long long>(std::llround(s));
  if (whole < 60) {
    std::snprintf(buf, sizeof buf, "%lld s", whole);
  } else if (whole < 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", whole / 60, whole % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  }
  return buf;
}

// The progress line on a terminal, redrawn in place at most every PROGRESS_EVERY_S. The library may log from
// any thread, so its lines (note) and the progress take turns.
class ProgressView {
 public:
  ProgressView(std::FILE* err, bool on) : err_(err), on_(on) {}

  void show(const WriteProgress& p) {
    if (!on_) return;
    const std::lock_guard<std::mutex> lock(m_);
    if (!first_) first_ = p;
    last_ = p;
    if (drawn_ && p.elapsed_seconds - shown_at_ < PROGRESS_EVERY_S) return;
    draw(p);
    shown_at_ = p.elapsed_seconds;
  }
  // Leaves the latest state on its own line.
  void finish() {
    const std::lock_guard<std::mutex> lock(m_);
    if (!drawn_) return;
    draw(*last_);
    std::fputc('\n', err_);
    std::fflush(err_);
    drawn_ = false;
  }
  // Clears the line, so that an error starts on a clean one.
  void clear() {
    const std::lock_guard<std::mutex> lock(m_);
    clear_line();
  }
  // `line` on a line of its own; the progress comes back below it at the next report.
  void note(const std::string& line) {
    const std::lock_guard<std::mutex> lock(m_);
    clear_line();
    std::fprintf(err_, "%s\n", line.c_str());
    std::fflush(err_);
  }

 private:
  void draw(const WriteProgress& p) {
    std::fprintf(err_, "\r%s\x1b[K", progress_line(p, *first_).c_str());
    std::fflush(err_);
    drawn_ = true;
  }
  void clear_line() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", err_);
    std::fflush(err_);
    drawn_ = false;
  }

  std::FILE* err_;
  bool on_;
  std::mutex m_;
  bool drawn_ = false;  // the progress is on the current line
  double shown_at_ = 0;
  std::optional<WriteProgress> first_;  // the pace of the time left is taken from here
  std::optional<WriteProgress> last_;
};

// While it lives, the library's warnings go to the view, each on a line of its own: none with --quiet, and
// none once a stop was asked, as the render then ends with the one line that says it was cancelled (what the
// library says of the render host it had to stop, and of the next render, is for applications that render on).
class LibraryLog {
 public:
  LibraryLog(ProgressView& view, bool quiet, std::stop_token stop)
      : view_(view), quiet_(quiet), stop_(std::move(stop)),
        previous_(set_log_sink({LogLevel::warning, [this](const LogRecord& r) { write(r); }})) {}
  ~LibraryLog() { set_log_sink(std::move(previous_)); }
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;

 private:
  void write(const LogRecord& record) {
    if (quiet_ || stop_.stop_requested()) return;
    view_.note(one_line(record.message));
  }

  ProgressView& view_;
  bool quiet_;
  std::stop_token stop_;
  LogSink previous_;
};

}  // namespace

std::string default_output(const std::string& audio) {
  std::string_view path = audio;
  while (path.ends_with('/')) path.remove_suffix(1);  // "sounds/" is named "sounds"
  const std::string_view name = last_name(path);
  if (name.find_first_not_of('.') == std::string_view::npos) return {};  // "/", ".", "..": no name to take
  std::string stem(name.substr(0, std::min(extension_at(name), name.size())));
  std::error_code ec;
  while (fs::equivalent(stem + ".mp4", audio, ec)) stem += ".velmora";
  return stem + ".mp4";
}

void open_standard_streams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    (void)open_null_if_closed(fd, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

std::string progress_line(const WriteProgress& p, const WriteProgress& since) {
  char buf[160];
  const double fps = p.elapsed_seconds > 0 ? static_cast<double>(p.frames) / p.elapsed_seconds : 0.0;
  const char* frames = p.frames == 1 ? "frame" : "frames";
  std::string line;
  if (p.total_seconds) {
    std::snprintf(buf, sizeof buf, "velmora: %lld %s, %.1f of %.1f s audio, %.1f fps",
                  static_cast<long long>(p.frames), frames, p.seconds, *p.total_seconds, fps);
    line = buf;
    const double audio = p.seconds - since.seconds;
    const double spent = p.elapsed_seconds - since.elapsed_seconds;
    if (audio > 0 && spent > 0 && (spent >= ESTIMATE_AFTER_S || audio >= ESTIMATE_AFTER_SHARE * *p.total_seconds)) {
      const double left = std::max(0.0, *p.total_seconds - p.seconds) * spent / audio;
      line += ", about " + duration_text(left) + " left";
    }
  } else {
    std::snprintf(buf, sizeof buf, "velmora: %lld %s, %.1f s audio, %.1f fps", static_cast<long long>(p.frames),
                  frames, p.seconds, fps);
    line = buf;
  }
  return line;
}

int run(const std::vector<std::string>& args, const Io& io, std::stop_token stop) {
  Options o;
  try {
    o = parse(args);
  } catch (const UsageFault& fault) {
    say_error(io, fault.message + " (see velmora --help)");
    return USAGE;
  }
  if (o.help) {
    say(io, HELP);
    return OK;
  }
  const bool named = !o.output.empty();
  if (!named) o.output = default_output(o.audio);
  if (o.output.empty()) {
    say_error(io, "no video name can be made from the audio's name '" + o.audio +
                      "': name the video with -o (see velmora --help)");
    return USAGE;
  }
  // Only what the words show is a usage fault. What the files refuse as the video (the audio, the avatar, a
  // FIFO, ...) is the library's refusal, a failure like the others, from the one place that knows them all.
  if (!mp4_name(o.output)) {
    say_error(io, "the video is written as MP4, so its name must end in .mp4, not '" + o.output +
                      "' (see velmora --help)");
    return USAGE;
  }
  // A name the user did not give never replaces a file (whatever is there: a file, a link, a folder). Looked at
  // once, before anything renders: a file put at that name while the render runs is still replaced at the commit.
  struct stat there {};
  if (!named && ::lstat(o.output.c_str(), &there) == 0) {
    say_error(io, "'" + o.output + "' exists, and a video named after its audio never replaces a file (name it "
                  "with -o to replace it)");
    return FAILED;
  }

  ProgressView view(io.err, io.err_is_terminal && !o.quiet);
  const LibraryLog library_log(view, o.quiet, stop);
  bool opened = false;
  try {
    std::int64_t frames = 0;
    {
      Avatar avatar = open(o.avatar, stop);
      opened = true;
      frames =
          avatar.render(AudioInput::file(o.audio), o.output, stop, [&](const WriteProgress& p) { view.show(p); });
      view.finish();  // before the avatar closes, which may log what became of its engine
    }
    if (!o.quiet) say(io, ("velmora: wrote " + std::to_string(frames) + " frames to " + o.output + "\n").c_str());
    return OK;
  } catch (const std::exception& e) {
    view.clear();
    // Once a stop was asked, whatever ended the render (the engine may have been interrupted too) is that.
    if (stop.stop_requested()) {
      say_error(io, opened ? Cancelled().what() : Cancelled::opening().what());
    } else if (const auto* a = dynamic_cast<const AvatarError*>(&e); a && !a->detail().empty()) {
      say_error(io, std::string(a->what()) + " (" + one_line(a->detail().text()) + ")");
    } else {
      say_error(io, e.what());
    }
  }
  return FAILED;
}

}  // namespace velmora::cli
