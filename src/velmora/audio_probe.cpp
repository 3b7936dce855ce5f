// The probe of an audio file through the FFmpeg libraries, which both decoders start with: the kind of the
// file (refused unless it is one of AUDIO_DEMUXERS) and what it declares of its audio (refused when no render
// takes it). The libraries read the file through a descriptor that the caller opened, by an I/O context of
// ours, and may open nothing else.

#include "velmora/audio_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

#include "common/pytext.h"
#include "velmora/audio_input.h"
#include "velmora/errors.hpp"
#include "velmora/module.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

namespace velmora::detail {
namespace {

// The libraries' reads give up (AVERROR_EXIT) once the stop is asked.
int stop_asked(void* stop) { return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0; }

int read_fd(int fd, std::uint8_t* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// The bound of `count` that the next byte read would pass, if any.
ReadLimit bound_reached(const ReadCount& count) {
  if (count.without_audio > 0 && count.read - count.at_audio >= count.without_audio) return ReadLimit::without_output;
  if (count.in_all > 0 && count.read >= count.in_all) return ReadLimit::in_all;
  return ReadLimit::none;
}

// The most that may be read now by the bounds of `count`.
std::size_t read_room(const ReadCount& count, std::size_t want) {
  if (count.in_all > 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, count.in_all - count.read));
  if (count.without_audio > 0) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, count.without_audio - (count.read - count.at_audio)));
  }
  return want;
}

int read_source(void* opaque, std::uint8_t* buf, int size) {
  const auto* source = static_cast<const FileSource*>(opaque);
  if (source->stop && source->stop->stop_requested()) return AVERROR_EXIT;
  ReadCount* count = source->count;
  if (!count) return read_fd(source->fd, buf, static_cast<std::size_t>(size));
  if (count->passed != ReadLimit::none) return AVERROR_EOF;
  if (const ReadLimit reached = bound_reached(*count); reached != ReadLimit::none) {
    // At a bound: passed only when the file holds more.
    const int n = read_fd(source->fd, buf, 1);
    if (n > 0) count->passed = reached;
    return n > 0 ? AVERROR_EOF : n;
  }
  const int n = read_fd(source->fd, buf, read_room(*count, static_cast<std::size_t>(size)));
  if (n > 0) count->read += static_cast<std::uint64_t>(n);
  return n;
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
  static constexpr const char* LISTS[] = {"hls", "m3u", "concat", "dash", "webm_dash_manifest", "sdp",
                                          "ffmetadata", "mpl2", "rtsp", "rtp"};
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

// The bytes of the file at `fd` from `offset` on, as many as it holds of `size`.
std::string bytes_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Whether the file at `fd` is an M3U playlist, which the libraries know only in its HLS form: a list of other
// files, whatever its name says.
bool m3u_playlist(int fd) {
  const std::string head = bytes_at(fd, 0, 16);
  std::string_view start = head;
  if (start.starts_with("\xef\xbb\xbf")) start.remove_prefix(3);  // a UTF-8 byte-order mark
  return start.starts_with("#EXTM3U");
}

}  // namespace

const AVInputFormat* audio_kind(int fd, const std::string& path, const std::stop_token& stop) {
  cap_allocations();
  if (m3u_playlist(fd)) throw refuse<Failed>("could not read that audio", not_read(path, "m3u"));
  FileSource source{fd, &stop, nullptr};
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

// A number of bytes in the units people read them in: "126 bytes", "36 KB", "64 MB", "1.1 TB".
std::string bytes_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  while (value >= 999.5 && unit + 1 < std::size(UNITS)) {
    value /= 1000;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, value < 9.95 ? "%.1f %s" : "%.0f %s", value, UNITS[unit]);
  return buf;
}

constexpr const char* TOO_LONG = "that audio is too long to render";
constexpr const char* UNREADABLE = "could not read that audio";

// The longest audio a clip of `bytes` holds, as a length: "4 hours".
std::string longest_text(std::size_t bytes = LONGEST_CLIP_BYTES) {
  const std::size_t seconds = bytes / (std::size_t{SAMPLE_RATE} * 2);
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + (seconds == 3600 ? " hour" : " hours");
  return std::to_string(seconds) + " s";
}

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

// --- chunk sizes -----------------------------------------------------------------------------------------
// A WAV (RIFF, RIFX, RF64, BW64) and an AIFF (IFF FORM) are a row of chunks, each an id and a size: the
// libraries skip a chunk by its size, and read a metadata chunk into memory of that size. A chunk before the
// audio that goes past the end of the file (a 2.9 GB tag in a 126-byte WAV) hides the rest of the file, the
// audio with it: such a file is damaged, and is refused as such before the libraries read it.

constexpr int LONGEST_CHUNK_ROW = 4096;  // chunks looked at before the audio; the libraries judge the rest

std::uint32_t number_at(std::string_view bytes, std::size_t at, bool big_endian) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[at + (big_endian ? i : 3 - i)]);
    v = (v << 8) | byte;
  }
  return v;
}

// A chunk id as text, its bytes outside printable ASCII as '?'.
std::string id_text(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

[[noreturn]] void refuse_chunk(const std::string& path, std::string_view id, std::uint64_t at, std::uint64_t size,
                               std::uint64_t file_size) {
  throw refuse<Failed>(UNREADABLE, path + " is damaged: a size in it goes past the end of the file (its " +
                                       id_text(id) + " chunk at byte " + std::to_string(at) + " says " +
                                       std::to_string(size) + " bytes, and the file has " +
                                       std::to_string(file_size) + ")");
}

// The chunks of a WAV up to its audio ("data"), which may go past the end of the file (a recording cut
// short, a stream's size left open).
void check_riff_chunks(int fd, const std::string& path, std::uint64_t file_size) {
  const std::string head = bytes_at(fd, 0, 12);
  if (head.size() < 12 || head.compare(8, 4, "WAVE") != 0) return;
  const std::string_view form = std::string_view(head).substr(0, 4);
  if (form != "RIFF" && form != "RIFX" && form != "RF64" && form != "BW64") return;
  const bool big_endian = form == "RIFX";
  std::uint64_t at = 12;
  for (int i = 0; i < LONGEST_CHUNK_ROW && at + 8 <= file_size; ++i) {
    const std::string chunk = bytes_at(fd, at, 8);
    if (chunk.size() < 8) return;
    const std::string_view id = std::string_view(chunk).substr(0, 4);
    if (id == "data") return;
    const std::uint64_t size = number_at(chunk, 4, big_endian);
    if (at + 8 + size > file_size) refuse_chunk(path, id, at, size, file_size);
    at += 8 + size + (size & 1);  // a chunk of an odd size is padded to an even one
  }
}

// The chunks of an AIFF up to its audio ("SSND" once the format, "COMM", is known: COMM may come after SSND).
void check_iff_chunks(int fd, const std::string& path, std::uint64_t file_size) {
  const std::string head = bytes_at(fd, 0, 12);
  if (head.size() < 12 || head.compare(0, 4, "FORM") != 0 || (head.compare(8, 4, "AIFF") != 0 &&
                                                              head.compare(8, 4, "AIFC") != 0)) {
    return;
  }
  bool format_known = false;
  std::uint64_t at = 12;
  for (int i = 0; i < LONGEST_CHUNK_ROW && at + 8 <= file_size; ++i) {
    const std::string chunk = bytes_at(fd, at, 8);
    if (chunk.size() < 8) return;
    const std::string_view id = std::string_view(chunk).substr(0, 4);
    if (id == "SSND" && format_known) return;
    format_known = format_known || id == "COMM";
    const std::uint64_t size = number_at(chunk, 4, /*big_endian=*/true);
    if (at + 8 + size > file_size) refuse_chunk(path, id, at, size, file_size);
    at += 8 + size + (size & 1);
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

void cap_allocations() {
  // Process-wide: the libraries have no other bound on what a file's declared sizes make them allocate. See
  // the README ("What reading audio sets in the FFmpeg libraries").
  static std::once_flag capped;
  std::call_once(capped, [] { av_max_alloc(LARGEST_ALLOCATION); });
}

std::uint64_t read_allowance(const struct stat& st, const AudioLimits& limits) {
  if (st.st_blocks <= 0) return 0;  // nothing stored, or a file system that does not say: the other bound holds
  const auto stored = static_cast<std::uint64_t>(st.st_blocks) * 512;
  constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
  if (limits.read_per_stored > 0 && stored > (MOST - limits.read_beyond_stored) / limits.read_per_stored) return 0;
  return limits.read_beyond_stored + limits.read_per_stored * stored;
}

void refuse_reads(ReadLimit limit, const std::string& path, const struct stat& st, const AudioLimits& limits) {
  if (limit == ReadLimit::in_all) {
    const auto stored = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Holes read as zeros without being stored; a file without them was read over the same bytes again and again.
    const std::string why = size / 2 > stored ? "it reads as " + bytes_text(size) + ", most of it holes (ranges the "
                                                "file system stores nothing for)"
                                              : "it is damaged, and sends the decoder over the same bytes again and "
                                                "again";
    throw refuse<Failed>(UNREADABLE, path + " would be read far past what it holds: a render reads at most " +
                                         std::to_string(limits.read_per_stored) + " times the " + bytes_text(stored) +
                                         " it stores on disk, plus " + bytes_text(limits.read_beyond_stored) + "; " +
                                         why);
  }
  throw refuse<Failed>(UNREADABLE, path + " gives no audio for more than " + bytes_text(limits.read_without_audio) +
                                       " in a row: it is damaged there, or holds something other than audio (a "
                                       "render reads no further than that without audio)");
}

void check_rate(int rate, const std::string& path) {
  if (rate >= LOWEST_RATE && rate <= HIGHEST_RATE) return;
  throw refuse<Failed>(UNREADABLE,
                       path + " has a sample rate of " + std::to_string(rate) + " Hz, which no audio has: a render "
                       "reads audio of " + std::to_string(LOWEST_RATE / 1000) + " kHz to " +
                       std::to_string(HIGHEST_RATE / 1000) + " kHz");
}

void check_clip_bytes(std::size_t bytes, const std::string& path, std::size_t longest) {
  if (bytes <= longest) return;
  throw refuse<Failed>(TOO_LONG, path + " decodes to more than " + longest_text(longest) + " of audio; a render "
                                 "takes audio of " + longest_text(longest) + " at the most");
}

void refuse_no_audio() {
  throw refuse<Failed>(UNREADABLE, Detail::of(std::make_exception_ptr(ValueError("no audio in that file"))));
}

ProbedFile::ProbedFile(int fd, const std::string& path, const std::stop_token& stop, const AVInputFormat* kind,
                       bool look_into_streams, const AudioLimits& limits)
    : path_(path), limits_(limits), source_{fd, &stop, &count_} {
  cap_allocations();
  if (::fstat(fd, &st_) != 0) throw AvError(AVERROR(errno), path);
  count_.without_audio = limits.read_without_audio;
  count_.in_all = read_allowance(st_, limits);
  if (kind && std::strcmp(kind->name, "wav") == 0) check_riff_chunks(fd, path, static_cast<std::uint64_t>(st_.st_size));
  if (kind && std::strcmp(kind->name, "aiff") == 0) check_iff_chunks(fd, path, static_cast<std::uint64_t>(st_.st_size));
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
  if (opened < 0) {
    check_reads();
    throw AvError(opened, path);
  }
  input_.reset(raw);
  // What the header says, and what the size implies, is refused before any decoder sees the file.
  check_streams(input_.get(), path, /*durations=*/true);
  if (const auto seconds = size_seconds(input_.get());
      seconds && *seconds > static_cast<double>(LONGEST_AUDIO_S) && !header_length(input_.get())) {
    refuse_declared(path, *seconds);
  }
  check_reads();
  if (!look_into_streams) return;
  const int found = avformat_find_stream_info(input_.get(), nullptr);
  if (stop.stop_requested()) throw Cancelled();
  check_reads();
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

void ProbedFile::check_reads() const {
  if (count_.passed != ReadLimit::none) refuse_reads(count_.passed, path_, st_, limits_);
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
