#pragma once
// What an audio file is before anything decodes it, as the FFmpeg libraries see it: its kind (one of
// AUDIO_DEMUXERS, or refused with a line that says what it is), and what it declares of its audio (its rates
// and its length), refused when no render takes it. Both decoders start here: the ffmpeg program is given the
// kind found here, and the libraries in process decode the file opened here.
//
// What reading a file may cost, whatever its bytes declare or hold, on both roads:
// - no single allocation of the libraries is larger than LARGEST_ALLOCATION (in process the libraries' own
//   process-wide cap, av_max_alloc, set at the first audio file read; the ffmpeg program gets -max_alloc);
// - at most AudioLimits::read_without_audio bytes are read in a row without audio coming out, and at most
//   AudioLimits::read_per_stored times the bytes the file stores on disk in all (plus read_without_audio), so
//   that neither junk nor a sparse file's holes keep a decode reading;
// - the clip is set aside once for the longest a render takes, and never grows past it.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "common/run_captured.h"
#include "velmora/audio.hpp"
#include "velmora/av.h"
#include "velmora/module.h"

namespace velmora::detail {

// The longest audio a render takes, and the clip (16 kHz mono s16) that it decodes to at the most.
inline constexpr std::int64_t LONGEST_AUDIO_S = 4 * 60 * 60;
inline constexpr std::size_t LONGEST_CLIP_BYTES = std::size_t{LONGEST_AUDIO_S} * SAMPLE_RATE * 2;

// The sample rates an audio stream may have. Speech needs at least a few kHz (telephone audio is 8 kHz), and
// nothing records above 768 kHz; a rate outside is a damaged or hostile file, refused before a resampler is
// set up for it (converting 1 Hz or a GHz to 16 kHz takes memory and time out of all proportion to the file).
inline constexpr int LOWEST_RATE = 1000;
inline constexpr int HIGHEST_RATE = 768000;

// The largest single allocation the libraries may make while they read audio, in process and in the ffmpeg
// program. Decoding audio needs far less: the largest pieces are a FLAC metadata block (16 MB at most) and the
// index of a long MP4 (24 bytes a packet: 17 MB for 4 hours of 20 ms packets). A size that a file declares past
// this (a 2 GB tag in a 126-byte WAV) makes the allocation fail instead of taking the memory.
inline constexpr std::size_t LARGEST_ALLOCATION = 64'000'000;

// What reading one audio file may cost. The defaults are the library's; tests and the fuzz target take
// smaller ones.
struct AudioLimits {
  // The longest clip decoded, LONGEST_CLIP_BYTES by default; a clip that passes it is refused as too long.
  std::size_t longest_clip_bytes = LONGEST_CLIP_BYTES;
  // The most read in a row without audio coming out of the decoder: far more than any header, metadata
  // (a FLAC's pictures, an ID3 tag) or other streams between two audio packets take.
  std::uint64_t read_without_audio = 64'000'000;
  // The most read of a file in all: read_per_stored times the bytes it stores on disk (its blocks), and
  // read_beyond_stored more. What a decoder reads twice (a header read again, an index at the end) is far less;
  // a sparse file's holes read as zeros at no cost to the file, and would otherwise keep a decode reading for
  // hours. The bytes beyond are twice read_without_audio, so that a small file read past its audio meets that
  // bound first, on both roads.
  std::uint64_t read_per_stored = 4;
  std::uint64_t read_beyond_stored = 128'000'000;
};

// The most that may be read of the file `st` describes, by `limits` (0: no bound, where the file system does
// not say what it stores).
std::uint64_t read_allowance(const struct stat& st, const AudioLimits& limits);

// Failed "could not read that audio" for a read past `limit` (not ReadLimit::none) of the file at `path`, which
// `st` describes: a line that says which, the same on both roads.
[[noreturn]] void refuse_reads(ReadLimit limit, const std::string& path, const struct stat& st,
                               const AudioLimits& limits);

// Sets the libraries' process-wide cap on a single allocation to LARGEST_ALLOCATION, once per process, before
// the first audio file is read through them.
void cap_allocations();

// Failed "could not read that audio" for a rate outside LOWEST_RATE to HIGHEST_RATE.
void check_rate(int rate, const std::string& path);

// Failed "that audio is too long to render" once a clip of `bytes` passes `longest` bytes.
void check_clip_bytes(std::size_t bytes, const std::string& path, std::size_t longest = LONGEST_CLIP_BYTES);

// Failed "could not read that audio", "no audio in that file" as its detail (a ValueError): a decode that gave
// no audio at all.
[[noreturn]] void refuse_no_audio();

// A failure reported by the libraries: "[Errno N] <their text>: '<path>'", then the error lines they logged
// on the way (those the innermost AvErrorLines keeps), one a line.
class AvError : public std::runtime_error {
 public:
  AvError(int code, const std::string& path);
};

// What has been read of a file through a FileSource, against the bounds of AudioLimits.
struct ReadCount {
  std::uint64_t without_audio = 0;  // the bounds: 0 for none
  std::uint64_t in_all = 0;
  std::uint64_t read = 0;
  std::uint64_t at_audio = 0;  // `read` when audio last came out
  ReadLimit passed = ReadLimit::none;  // once set, every read gives the end of the file
};

// The file behind a descriptor, as the libraries read it: reads that give up once `stop` (when given) is
// asked or `count` (when given) has passed a bound, seeks, and its size.
struct FileSource {
  int fd;
  const std::stop_token* stop;
  ReadCount* count;
};

// The kind of the audio file at `fd` by a look at its start (and the extension of `path`): its demuxer, or
// null when it is of no kind the libraries know (the decoder then says what it can). Throws Failed "could not
// read that audio", with a line that says what the file is, for a kind left out of AUDIO_DEMUXERS and for a
// playlist of any kind. A stop asked on `stop` makes its reads give up.
const AVInputFormat* audio_kind(int fd, const std::string& path, const std::stop_token& stop);

// The audio file at `fd`, opened by the libraries from its start as `kind` (audio_kind's; null: the libraries
// guess among AUDIO_DEMUXERS), with nothing else to open; with `look_into_streams`, its streams found too (which
// decodes a little of each). Its reads are bounded by `limits` (refuse_reads). Throws Failed "could not read
// that audio" for an audio stream whose rate is outside LOWEST_RATE to HIGHEST_RATE, for a WAV or AIFF whose
// chunk sizes go past the end of the file (before the libraries see it), and for a read past a bound; Failed
// "that audio is too long to render" for a file whose declared length passes LONGEST_AUDIO_S (by its header, or
// by its size where every stream has a fixed number of bits per sample, as PCM has; checked before any decoder
// runs, and again once the streams are found), AvError when the libraries cannot open it, Cancelled when `stop`
// is asked while the streams are looked into (the libraries' reads give up once it is asked).
class ProbedFile {
 public:
  ProbedFile(int fd, const std::string& path, const std::stop_token& stop, const AVInputFormat* kind,
             bool look_into_streams, const AudioLimits& limits = {});

  AVFormatContext* get() const { return input_.get(); }
  AVFormatContext* operator->() const { return input_.get(); }
  // The first audio stream's index, or -1 when there is none.
  int audio_stream() const;
  // Audio came out of the decoder: the reads in a row without it start again.
  void audio_came() { count_.at_audio = count_.read; }
  // Failed "could not read that audio" (refuse_reads) once a read has passed a bound of `limits`: the end of the
  // file that the libraries saw then was none.
  void check_reads() const;

 private:
  std::string path_;
  struct stat st_ {};
  AudioLimits limits_;
  ReadCount count_;
  FileSource source_;
  AvPtr<AVIOContext> io_;  // outlives the input, which reads through it
  AvInput input_;
};

// What the probe of the audio file at `fd` (from its start; `path` names it in messages and lends its
// extension to the guess) found for the ffmpeg program, from the file's headers alone (no decoder runs in this
// process on a file that the program decodes): the name of its demuxer ("" when the file is of no kind the
// libraries know: the program then says what it can). Throws what audio_kind and ProbedFile throw but AvError
// (a file the libraries cannot open is left to the program, which says why), and Cancelled once `stop` is
// asked.
struct AudioProbe {
  std::string demuxer;
};
AudioProbe probe_audio(int fd, const std::string& path, const std::stop_token& stop);

// Whether the libraries find the audio file at `fd` readable but without an audio stream (its streams looked
// into). For the line of a failed decode.
bool lacks_audio_stream(int fd, const std::string& path);

// A clip with `bytes` set aside, the longest it may grow to, so that it never moves (nothing when the system
// refuses that much address space at once: it then grows as it comes). Pages set aside but never written take
// no memory.
Pcm clip_with_room(std::size_t bytes);

}  // namespace velmora::detail
