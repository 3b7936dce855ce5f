#pragma once
// What an audio file is before anything decodes it, as the FFmpeg libraries see it: its kind (one of
// AUDIO_DEMUXERS, or refused with a line that says what it is), and what it declares of its audio (its rates
// and its length), refused when no render takes it. Both decoders start here: the ffmpeg program is given the
// kind found here, and the libraries in process decode the file opened here.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>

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

// Failed "could not read that audio" for a rate outside LOWEST_RATE to HIGHEST_RATE.
void check_rate(int rate, const std::string& path);

// Failed "that audio is too long to render" once a clip of `bytes` passes LONGEST_CLIP_BYTES.
void check_clip_bytes(std::size_t bytes, const std::string& path);

// A failure reported by the libraries: "[Errno N] <their text>: '<path>'", then the error lines they logged
// on the way (those the innermost AvErrorLines keeps), one a line.
class AvError : public std::runtime_error {
 public:
  AvError(int code, const std::string& path);
};

// The file behind a descriptor, as the libraries read it: reads that give up once `stop` (when given) is
// asked, seeks, and its size.
struct FileSource {
  int fd;
  const std::stop_token* stop;
};

// The kind of the audio file at `fd` by a look at its start (and the extension of `path`): its demuxer, or
// null when it is of no kind the libraries know (the decoder then says what it can). Throws Failed "could not
// read that audio", with a line that says what the file is, for a kind left out of AUDIO_DEMUXERS. A stop
// asked on `stop` makes its reads give up.
const AVInputFormat* audio_kind(int fd, const std::string& path, const std::stop_token& stop);

// The audio file at `fd`, opened by the libraries from its start as `kind` (audio_kind's; null: the libraries
// guess among AUDIO_DEMUXERS), with nothing else to open; with `look_into_streams`, its streams found too (which
// decodes a little of each). Throws Failed "could not read that audio" for an audio stream whose rate is outside
// LOWEST_RATE to HIGHEST_RATE, Failed "that audio is too long to render" for a file whose declared length
// passes LONGEST_AUDIO_S (by its header, or by its size where every stream has a fixed number of bits per
// sample, as PCM has; checked before any decoder runs, and again once the streams are found), AvError when
// the libraries cannot open it, Cancelled when `stop` is asked while the streams are looked into (the
// libraries' reads give up once it is asked).
class ProbedFile {
 public:
  ProbedFile(int fd, const std::string& path, const std::stop_token& stop, const AVInputFormat* kind,
             bool look_into_streams);

  AVFormatContext* get() const { return input_.get(); }
  AVFormatContext* operator->() const { return input_.get(); }
  // The first audio stream's index, or -1 when there is none.
  int audio_stream() const;
  // The bytes of clip to set aside before decoding: the length the file declares or implies, with a margin,
  // or LONGEST_CLIP_BYTES when it says nothing reliable. Pages set aside but never written take no memory.
  std::size_t clip_reserve() const;

 private:
  FileSource source_;
  AvPtr<AVIOContext> io_;  // outlives the input, which reads through it
  AvInput input_;
};

// What the probe of the audio file at `fd` (from its start; `path` names it in messages and lends its
// extension to the guess) found for the ffmpeg program, from the file's headers alone (no decoder runs in this
// process on a file that the program decodes): the name of its demuxer ("" when the file is of no kind the
// libraries know: the program then says what it can), and the clip to set aside. Throws what audio_kind and
// ProbedFile throw but AvError (a file the libraries cannot open is left to the program, which says why), and
// Cancelled once `stop` is asked.
struct AudioProbe {
  std::string demuxer;
  std::size_t clip_reserve = LONGEST_CLIP_BYTES;
};
AudioProbe probe_audio(int fd, const std::string& path, const std::stop_token& stop);

// Whether the libraries find the audio file at `fd` readable but without an audio stream (its streams looked
// into). For the line of a failed decode.
bool lacks_audio_stream(int fd, const std::string& path);

// A clip with `bytes` set aside (nothing when the system refuses that much address space: it then grows).
Pcm clip_with_room(std::size_t bytes);

}  // namespace velmora::detail
