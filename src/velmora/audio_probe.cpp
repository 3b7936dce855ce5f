// The probe of an audio file through the FFmpeg libraries, which both decoders start with: the kind of the
// file (refused unless it is one of AUDIO_DEMUXERS) and what it declares of its audio (refused when no render
// takes it). The libraries read the file through a descriptor that the caller opened, by an I/O context of
// ours, and may open nothing else.

#include "velmora/audio_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/pytext.h"
#include "velmora/audio_input.h"
#include "velmora/errors.hpp"
#include "velmora/module.h"

extern "C" {
#include <libavutil/avstring.h>
}

namespace velmora::detail {
namespace {

// The libraries' reads give up (AVERROR_EXIT) once the stop is asked.
int stop_asked(void* stop) { return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0; }

int read_source(void* opaque, std::uint8_t* buf, int size) {
  const auto* source = static_cast<const FileSource*>(opaque);
  if (source->stop && source->stop->stop_requested()) return AVERROR_EXIT;
  for (;;) {
    const ssize_t n = ::read(source->fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  const auto* source = static_cast<const FileSource*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(source->fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(source->fd, static_cast<off_t>(offset), whence);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// An I/O context over `source`, from the descriptor's offset on.
AvPtr<AVIOContext> source_io(FileSource& source) {
  constexpr int BUFFER = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(BUFFER));
  if (!buffer) throw std::bad_alloc();
  AVIOContext* io = avio_alloc_context(buffer, BUFFER, 0, &source, read_source, nullptr, seek_source);
  if (!io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  return AvPtr<AVIOContext>(io);
}

void rewind(const FileSource& source, const std::string& path) {
  if (::lseek(source.fd, 0, SEEK_SET) < 0) throw AvError(AVERROR(errno), path);
}

// The libraries ask for every other file or address a format names (a playlist's entries, a list's files, a
// movie's references) through this: nothing is opened.
int open_nothing(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// A line for a file of a kind that is not read: what it is, by its demuxer's name.
std::string not_read(const std::string& path, const std::string& demuxer) {
  static constexpr const char* LISTS[] = {"hls", "concat", "dash", "webm_dash_manifest", "sdp", "ffmetadata",
                                          "mpl2", "rtsp", "rtp"};
  for (const char* list : LISTS) {
    if (demuxer == list) {
      return path + " is a playlist or a list of other files, not an audio file: only the file named is read, "
                    "never the files or addresses it lists (" + demuxer + ")";
    }
  }
  if (demuxer == "image2" || demuxer.ends_with("_pipe") || demuxer == "image2pipe") {
    return path + " is an image, not an audio file (" + demuxer + ")";
  }
  return path + " is of a kind that is not read as audio (" + demuxer + ")";
}

}  // namespace

const AVInputFormat* audio_kind(int fd, const std::string& path, const std::stop_token& stop) {
  FileSource source{fd, &stop};
  rewind(source, path);
  AvPtr<AVIOContext> io = source_io(source);
  const AVInputFormat* format = nullptr;
  // The name only lends its extension to the guess; nothing is opened by it.
  if (av_probe_input_buffer2(io.get(), &format, path.c_str(), nullptr, 0, 0) < 0 || !format) return nullptr;
  if (av_match_list(format->name, AUDIO_DEMUXERS, ',') <= 0) {
    throw refuse<Failed>("could not read that audio", not_read(path, format->name));
  }
  return format;
}

namespace {

// A length as the clock shows it, H:MM:SS.
std::string clock_text(double seconds) {
  const auto whole = static_cast<unsigned long long>(std::min(seconds, 1e15));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  return buf;
}

constexpr const char* TOO_LONG = "that audio is too long to render";

std::string longest_text() { return std::to_string(LONGEST_AUDIO_S / 3600) + " hours"; }

// The length in seconds that a stream's duration gives, or nothing.
std::optional<double> stream_seconds(const AVStream* st) {
  if (st->duration == AV_NOPTS_VALUE || st->duration < 0 || st->time_base.num <= 0 || st->time_base.den <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(st->duration) * av_q2d(st->time_base);
}

// The length that the file's size implies where every stream has a fixed number of bits per sample (as PCM
// has): its bytes over what a second of its streams takes (header and all). Nothing for any other file.
std::optional<double> size_seconds(AVFormatContext* input) {
  double bits_per_second = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    const int bits = av_get_exact_bits_per_sample(par->codec_id);
    if (bits <= 0 || par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) return std::nullopt;
    bits_per_second += static_cast<double>(bits) * par->ch_layout.nb_channels * par->sample_rate;
  }
  const std::int64_t size = avio_size(input->pb);
  if (bits_per_second <= 0 || size <= 0) return std::nullopt;
  return static_cast<double>(size) * 8 / bits_per_second;
}

// Whether an audio stream's header gives its length (which then counts, not the size: a file may hold more
// than its audio).
bool header_length(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* st = input->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream_seconds(st)) return true;
  }
  return false;
}

[[noreturn]] void refuse_declared(const std::string& path, double seconds) {
  throw refuse<Failed>(TOO_LONG, path + " lasts " + clock_text(seconds) + " by what it declares; a render takes "
                                 "audio of " + longest_text() + " at the most");
}

// Refuses an audio stream of `input` whose rate no audio has (a rate not known yet, 0, passes), or whose
// length passes the longest by the durations the libraries give (`durations`: they are what the file says).
void check_streams(const AVFormatContext* input, const std::string& path, bool durations) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* st = input->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (st->codecpar->sample_rate != 0) check_rate(st->codecpar->sample_rate, path);
    const std::optional<double> seconds = durations ? stream_seconds(st) : std::nullopt;
    if (seconds && *seconds > static_cast<double>(LONGEST_AUDIO_S)) refuse_declared(path, *seconds);
  }
}

}  // namespace

AvError::AvError(int code, const std::string& path)
    : std::runtime_error([&] {
        std::string out = "[Errno " + std::to_string(-code) + "] " + av_error_text(code) + ": " + py_repr(path);
        if (const auto* lines = AvErrorLines::current()) {
          for (const std::string& line : *lines) out += "\n" + line;
        }
        return out;
      }()) {}

void check_rate(int rate, const std::string& path) {
  if (rate >= LOWEST_RATE && rate <= HIGHEST_RATE) return;
  throw refuse<Failed>("could not read that audio",
                       path + " has a sample rate of " + std::to_string(rate) + " Hz, which no audio has: a render "
                       "reads audio of " + std::to_string(LOWEST_RATE / 1000) + " kHz to " +
                       std::to_string(HIGHEST_RATE / 1000) + " kHz");
}

void check_clip_bytes(std::size_t bytes, const std::string& path) {
  if (bytes <= LONGEST_CLIP_BYTES) return;
  throw refuse<Failed>(TOO_LONG, path + " decodes to more than " + longest_text() + " of audio; a render takes "
                                 "audio of " + longest_text() + " at the most");
}

ProbedFile::ProbedFile(int fd, const std::string& path, const std::stop_token& stop, const AVInputFormat* kind,
                       bool look_into_streams)
    : source_{fd, &stop} {
  rewind(source_, path);
  io_ = source_io(source_);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->interrupt_callback = {stop_asked, const_cast<std::stop_token*>(&stop)};
  raw->pb = io_.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = open_nothing;
  raw->format_whitelist = av_strdup(AUDIO_DEMUXERS);
  if (!raw->format_whitelist) {
    avformat_free_context(raw);
    throw std::bad_alloc();
  }
  const int opened = avformat_open_input(&raw, path.c_str(), kind, nullptr);  // frees the context when it fails
  if (opened < 0) throw AvError(opened, path);
  input_.reset(raw);
  // What the header says, and what the size implies, is refused before any decoder sees the file.
  check_streams(input_.get(), path, /*durations=*/true);
  if (const auto seconds = size_seconds(input_.get());
      seconds && *seconds > static_cast<double>(LONGEST_AUDIO_S) && !header_length(input_.get())) {
    refuse_declared(path, *seconds);
  }
  if (!look_into_streams) return;
  const int found = avformat_find_stream_info(input_.get(), nullptr);
  if (stop.stop_requested()) throw Cancelled();
  if (found < 0) throw AvError(found, path);
  // Durations guessed from a bit rate or from time stamps may be far off: only those of the headers count.
  check_streams(input_.get(), path, input_->duration_estimation_method == AVFMT_DURATION_FROM_STREAM);
}

int ProbedFile::audio_stream() const {
  for (unsigned i = 0; i < input_->nb_streams; ++i) {
    if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  }
  return -1;
}

std::size_t ProbedFile::clip_reserve() const {
  double longest = size_seconds(input_.get()).value_or(-1);
  // A length guessed from a compressed stream's bit rate may be far short; one from time stamps is near.
  if (input_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      const AVStream* st = input_->streams[i];
      if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) longest = std::max(longest, stream_seconds(st).value_or(-1));
    }
  }
  if (longest < 0) return LONGEST_CLIP_BYTES;
  // A second more, and a hundredth, for what a resampler and rounding add.
  const double bytes = (longest * 1.01 + 1.0) * SAMPLE_RATE * 2;
  return bytes >= static_cast<double>(LONGEST_CLIP_BYTES) ? LONGEST_CLIP_BYTES : static_cast<std::size_t>(bytes);
}

AudioProbe probe_audio(int fd, const std::string& path, const std::stop_token& stop) {
  route_av_log();
  AvErrorLines errors;
  AudioProbe probe;
  if (const AVInputFormat* kind = audio_kind(fd, path, stop)) {
    probe.demuxer = std::string(kind->name, std::strcspn(kind->name, ","));
    try {
      // The headers only: no decoder of ours runs on a file that the program decodes.
      const ProbedFile file(fd, path, stop, kind, /*look_into_streams=*/false);
      probe.clip_reserve = file.clip_reserve();
    } catch (const AvError&) {
      // The program says why it cannot read it.
    }
  }
  // A read that the stop cut short may have looked like a file of no known kind.
  if (stop.stop_requested()) throw Cancelled();
  return probe;
}

bool lacks_audio_stream(int fd, const std::string& path) {
  route_av_log();
  AvErrorLines errors;
  try {
    const std::stop_token none;
    const ProbedFile file(fd, path, none, audio_kind(fd, path, none), /*look_into_streams=*/true);
    return file.audio_stream() < 0;
  } catch (const std::exception&) {
    return false;
  }
}

Pcm clip_with_room(std::size_t bytes) {
  Pcm clip;
  try {
    clip.reserve(bytes);
  } catch (const std::bad_alloc&) {
    // Without that much address space at once (a strict commit limit), the clip grows as it comes.
  }
  return clip;
}

}  // namespace velmora::detail
