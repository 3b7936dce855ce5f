#pragma once
// The command line `velmora`: `velmora render <avatar> <audio> [-o OUT.mp4] [--quiet]` renders an avatar
// speaking an audio file into an MP4 through the Avatar API (public headers only). main() only wires the
// process to run(); everything else lives here, where the tests reach it.
#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "velmora/avatar.hpp"

namespace velmora::cli {

// Exit statuses.
inline constexpr int OK = 0;
inline constexpr int FAILED = 1;  // the render (or opening the avatar) failed, or was cancelled
inline constexpr int USAGE = 2;   // the command line is wrong

struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool err_is_terminal = false;  // progress is shown only then
};

// Runs the command line `args` (without the program's name) and returns its exit status. Every error is one
// line on `err`, and so is each warning the library logs meanwhile (none with --quiet, none once a stop was
// asked); what cannot be written there is dropped. --help and the summary go to `out`; a reader of `out` that
// has gone (EPIPE) ends the process by SIGPIPE, as it ends other Unix tools. A stop asked on `stop` cancels a
// render in progress up to the moment its video is renamed onto its name; after that the render has succeeded
// (OK, and the line that says so).
int run(const std::vector<std::string>& args, const Io& io, std::stop_token stop = {});

// The video's name when -o is not given: the audio's file name (without the slashes a folder's name may end in)
// with its extension replaced by ".mp4", in the working folder; where that names the audio itself (clip.mp4 in
// the working folder, or a link to it), with ".velmora.mp4" in place of ".mp4", as often as it takes. Empty
// when the audio's name gives none ("/", ".", ".."). run() never lets this name replace a file.
std::string default_output(const std::string& audio);

// Opens a standard input, output or error that the program was started without on /dev/null, so that no file
// or pipe opened later takes its number (the program's lines would go into it). The first thing main() does.
void open_standard_streams();

// The progress line for `p`: frames, seconds of audio done (of the total when known), frames a second, and,
// when the total is known, an estimate of the time left at the pace since `since` (an earlier report of the
// same render; by default its start). The estimate is left out until that pace is measured over 2 s of
// rendering or a tenth of the audio.
std::string progress_line(const WriteProgress& p, const WriteProgress& since = {});

}  // namespace velmora::cli
