// The encoding of a video into its target's file: the MP4 container, both encoders and the queue of PCM that
// waits for the video's time.
#include "velmora/outside/mp4_encoder.h"

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

#include "common/fd.h"
#include "velmora/audio_input.h"
#include "velmora/av.h"
#include "velmora/errors.hpp"
#include "velmora/module.h"
#include "velmora/outside/video_target.h"

namespace velmora::detail {
namespace {

// Size of the buffer the container writes through, 1 << 18 = 262144 bytes; FileSink::write sees
// the data in pieces of up to this size.
constexpr int IO_BUFFER = 1 << 18;
// 1 << 15 = 32768, the largest height or width that start() accepts.
constexpr int MAX_SIDE = 1 << 15;

// The target's temporary file as the container's output.
struct FileSink {
  // Set by the constructor and never null afterwards; note() and both callbacks read it.
  const VideoTarget* file = nullptr;
  std::string fault;  // the first failure, for the detail

  // Only the first failure is kept, so a later one (such as a seek after a failed write) cannot
  // hide the cause; check() prefers this text to the library's error code.
  void note(const char* what, int e) {
    if (fault.empty()) fault = std::string(what) + " " + file->shown() + ": " + std::generic_category().message(e);
  }

  // Write callback of the AVIO context: returns `size` when all of it was written, or a negative
  // AVERROR, which the AVIO context records in io->error for check_io().
  static int write(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<FileSink*>(opaque);
    if (const int e = write_all_without_sigxfsz(s->file->fd(), buf, static_cast<std::size_t>(size))) {
      s->note("cannot write", e);
      return AVERROR(e);
    }
    return size;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<FileSink*>(opaque);
    // AVSEEK_SIZE asks for the file's size without moving, so it is answered from fstat; that
    // failure is not noted in `fault`.
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(s->file->fd(), &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    // AVSEEK_FORCE is masked off so that only SEEK_SET, SEEK_CUR or SEEK_END reaches lseek.
    const off_t at = ::lseek(s->file->fd(), offset, whence & ~AVSEEK_FORCE);
    if (at < 0) {
      const int e = errno;
      s->note("cannot seek in", e);
      return AVERROR(e);
    }
    return at;
  }
};

// PCM waiting for the audio encoder, kept as the chunks it came in: each is read where it is, held until its
// last sample is taken.
class PcmQueue {
 public:
  // Keeps the whole samples of `chunk`; a sample split between two pushes is joined (in a piece of its own).
  void push(SharedPcm chunk) {
    // A null chunk adds nothing.
    if (!chunk) return;
    // carry_ is passed along so that a byte left over by an earlier odd-length push can be joined
    // to this chunk's first byte.
    const WholeSamples w = whole_samples(std::span<const std::uint8_t>(*chunk), carry_);
    // The joined sample is queued before the chunk's own whole samples, keeping sample order:
    // after a 3-byte push, a 5-byte push gives a 2-byte joined piece, then 4 whole bytes.
    if (w.joined) {
      auto joined = std::make_shared<const Pcm>(w.joined->begin(), w.joined->end());
      const std::span<const std::uint8_t> sample(*joined);
      add(std::move(joined), sample);
    }
    // A chunk with no whole sample is not queued, which keeps every Piece non-empty.
    if (!w.whole.empty()) add(std::move(chunk), w.whole);
  }
  // bytes_ counts only whole samples, 2 bytes each.
  std::size_t samples() const { return bytes_ / 2; }

  // Takes `n` (at most samples()) samples as floats in [-1, 1).
  void take(float* out, std::size_t n) {
    // bytes_ is lowered up front; n must not exceed samples(), or the loop would call front() on
    // an empty deque.
    bytes_ -= 2 * n;
    while (n > 0) {
      const std::span<const std::uint8_t> c = chunks_.front().whole;
      // Takes what the front piece still holds: with a 10-byte piece, at_ = 4 and n = 5, got is 3,
      // the piece is popped, and the other 2 samples come from the next piece.
      const std::size_t got = std::min(n, (c.size() - at_) / 2);
      for (std::size_t i = 0; i < got; ++i) {
        std::int16_t s;
        // memcpy reads the sample in machine byte order without an unaligned access.
        std::memcpy(&s, c.data() + at_ + 2 * i, 2);
        // Dividing by 32768 maps -32768 to -1.0 and 32767 to about 0.99997, hence [-1, 1).
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      at_ += 2 * got;
      // A piece that has been read to its end is dropped, which releases its hold on the chunk.
      if (at_ == c.size()) {
        chunks_.pop_front();
        at_ = 0;
      }
      out += got;
      n -= got;
    }
  }

 private:
  struct Piece {
    SharedPcm chunk;                       // holds `whole`
    std::span<const std::uint8_t> whole;   // its whole samples (not empty)
  };
  void add(SharedPcm chunk, std::span<const std::uint8_t> whole) {
    chunks_.push_back(Piece{std::move(chunk), whole});
    bytes_ += whole.size();
  }

  std::deque<Piece> chunks_;
  std::size_t at_ = 0;      // bytes of the front piece already taken
  // Bytes of whole samples queued and not yet taken.
  std::size_t bytes_ = 0;
  std::optional<std::uint8_t> carry_;
};

// Channel count to the input format for colour conversion; AV_PIX_FMT_NONE makes start() refuse
// the frame.
AVPixelFormat source_format(std::size_t channels) {
  switch (channels) {
    case 1:
      return AV_PIX_FMT_GRAY8;
    case 3:
      return AV_PIX_FMT_RGB24;
    case 4:
      return AV_PIX_FMT_RGBA;
    default:
      return AV_PIX_FMT_NONE;
  }
}

std::string shape_text(const Frame& f) {
  return std::to_string(f.shape[0]) + " x " + std::to_string(f.shape[1]) + " x " + std::to_string(f.shape[2]);
}

}  // namespace

// fmt stays null until the first frame; add_frame() and finish() use that to tell whether the file
// has started.
struct Mp4Encoder::Impl {
  Mp4Settings settings;
  FileSink sink;

  // Members are destroyed in reverse order of declaration, which is why io is declared before fmt.
  AvPtr<AVIOContext> io;  // freed after the container that writes into it
  AvOutput fmt;
  AvPtr<AVCodecContext> video;
  AvPtr<AVCodecContext> audio;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  AvPtr<SwsContext> sws;
  AvPtr<AVFrame> picture;
  AvPtr<AVFrame> sound;
  AvPtr<AVPacket> packet;

  std::array<std::size_t, 3> shape{};  // of the first frame; every frame must have it
  // Frames per second as a fraction; {0, 1} until start(), so seconds() returns 0 until then.
  AVRational rate{0, 1};
  // Frames encoded so far; it also serves as each picture's pts.
  std::int64_t frames = 0;
  std::int64_t audio_samples = 0;  // encoded so far
  PcmQueue queue;

  // Fails with `what`, the cause (our file's fault, else the libraries' code) and what they logged about it.
  void check(int rc, const char* what) {
    if (rc >= 0) return;
    std::string cause = std::string(what) + ": " + (sink.fault.empty() ? av_error_text(rc) : sink.fault);
    // Lines that the libraries logged during the current public call, gathered by the AvErrorLines
    // that add_frame() and finish() create.
    if (const auto* lines = AvErrorLines::current()) {
      for (const std::string& line : *lines) cause += "\n" + line;
    }
    write_failed(cause);
  }
  void check_io(const char* what) {
    // A failed callback only sets io->error, so it is checked after each container call that
    // writes.
    if (io && io->error < 0) check(io->error, what);
  }

  void start(const Frame& first, double fps) {
    shape = first.shape;
    const std::size_t rows = shape[0], cols = shape[1];
    if (first.type != ElementType::u8 || source_format(shape[2]) == AV_PIX_FMT_NONE) {
      write_failed("a frame of " + shape_text(first) + " elements that are not 8-bit grey, RGB or RGBA");
    }
    // Both sides must be at least 2 so that dropping an odd row or column leaves a non-empty
    // picture.
    if (rows < 2 || cols < 2 || rows > MAX_SIDE || cols > MAX_SIDE) {
      write_failed("a frame of " + shape_text(first) + " is not a size video can take");
    }
    // NaN, infinite, zero or negative rates fall back to the settings' default.
    if (!(std::isfinite(fps) && fps > 0)) fps = settings.default_fps;
    // The rate becomes a fraction with terms of at most 100000: 25 gives 25/1, 29.97 gives
    // 2997/100.
    rate = av_d2q(fps, 100000);
    // Clearing the low bit rounds down to even, as yuv420p needs: 721 columns give a width of 720.
    const int width = static_cast<int>(cols & ~std::size_t{1});
    const int height = static_cast<int>(rows & ~std::size_t{1});

    AVFormatContext* made = nullptr;
    if (avformat_alloc_output_context2(&made, nullptr, "mp4", nullptr) < 0 || !made) throw std::bad_alloc();
    fmt.reset(made);
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
    if (!buffer) throw std::bad_alloc();
    io.reset(avio_alloc_context(buffer, IO_BUFFER, 1, &sink, nullptr, &FileSink::write, &FileSink::seek));
    if (!io) {
      // When the AVIO context cannot be made, it has not taken the buffer, so the buffer is freed
      // here; after success io owns it.
      av_free(buffer);
      throw std::bad_alloc();
    }
    fmt->pb = io.get();
    // Tells the container that pb belongs to the caller, so it does not open or close it itself.
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    packet.reset(av_packet_alloc());
    if (!packet) throw std::bad_alloc();

    open_video(width, height);
    open_audio();
    sws.reset(sws_getContext(width, height, source_format(shape[2]), width, height, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!sws) write_failed("cannot set up the colour conversion");
    // Full-range RGB to limited-range BT.601, as the stream is tagged.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    // Source range 1 (full), target range 0 (limited), brightness 0, and contrast and saturation
    // of 1 << 16, which is 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(sws.get(), bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
    check(avformat_write_header(fmt.get(), nullptr), "cannot start the MP4 container");
    check_io("cannot start the MP4 container");
  }

  void open_video(int width, int height) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) write_failed("this FFmpeg has no libx264 encoder");
    video.reset(avcodec_alloc_context3(codec));
    if (!video) throw std::bad_alloc();
    video->width = width;
    video->height = height;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    // A time base of 1/fps makes each frame's pts its index: at 2997/100 the time base is
    // 100/2997.
    video->time_base = av_inv_q(rate);
    video->framerate = rate;
    video->color_range = AVCOL_RANGE_MPEG;
    video->colorspace = AVCOL_SPC_SMPTE170M;
    video->thread_count = settings.threads;
    // Codec headers go into the container's header when the format asks for it.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Private options are set before avcodec_open2, which reads them.
    check(av_opt_set(video->priv_data, "preset", settings.preset.c_str(), 0), "cannot set the H.264 preset");
    check(av_opt_set_double(video->priv_data, "crf", settings.crf, 0), "cannot set the H.264 quality");
    check(avcodec_open2(video.get(), codec, nullptr), "cannot open the H.264 encoder");

    video_stream = avformat_new_stream(fmt.get(), nullptr);
    if (!video_stream) throw std::bad_alloc();
    check(avcodec_parameters_from_context(video_stream->codecpar, video.get()), "cannot set up the video stream");
    // Writing the header may still change the stream's time base, which is why encode() rescales
    // each packet.
    video_stream->time_base = video->time_base;
    video_stream->avg_frame_rate = rate;

    picture.reset(av_frame_alloc());
    if (!picture) throw std::bad_alloc();
    picture->format = video->pix_fmt;
    picture->width = width;
    picture->height = height;
    check(av_frame_get_buffer(picture.get(), 0), "cannot make a picture buffer");
  }

  void open_audio() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) write_failed("this FFmpeg has no AAC encoder");
    audio.reset(avcodec_alloc_context3(codec));
    if (!audio) throw std::bad_alloc();
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio->sample_rate = SAMPLE_RATE;
    check(av_channel_layout_copy(&audio->ch_layout, &mono), "cannot set the audio layout");
    audio->bit_rate = settings.audio_bit_rate;
    // A time base of 1/SAMPLE_RATE counts pts in samples.
    audio->time_base = AVRational{1, SAMPLE_RATE};
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(audio.get(), codec, nullptr), "cannot open the AAC encoder");

    audio_stream = avformat_new_stream(fmt.get(), nullptr);
    if (!audio_stream) throw std::bad_alloc();
    check(avcodec_parameters_from_context(audio_stream->codecpar, audio.get()), "cannot set up the audio stream");
    audio_stream->time_base = audio->time_base;

    sound.reset(av_frame_alloc());
    if (!sound) throw std::bad_alloc();
    sound->format = audio->sample_fmt;
    sound->sample_rate = SAMPLE_RATE;
    // The buffer is sized for one full encoder frame; encode_sound() lowers nb_samples for a
    // shorter last one.
    sound->nb_samples = audio->frame_size;
    check(av_channel_layout_copy(&sound->ch_layout, &mono), "cannot set the audio layout");
    check(av_frame_get_buffer(sound.get(), 0), "cannot make a sound buffer");
  }

  // Sends `frame` (nothing: the end) to `codec` and writes every packet it has ready.
  void encode(AVCodecContext* codec, AVStream* stream, const AVFrame* frame, const char* what) {
    // A null frame tells the encoder to drain; the loop then collects packets until it answers
    // EAGAIN or EOF.
    check(avcodec_send_frame(codec, frame), what);
    for (;;) {
      const int rc = avcodec_receive_packet(codec, packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, what);
      // Packets come out in the codec's time base and go into the container in the stream's.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(fmt.get(), packet.get()), "cannot write the MP4 container");
      check_io("cannot write the MP4 container");
    }
  }

  void encode_sound(std::size_t n) {
    // The encoder may still hold a reference to the buffer of the previous frame, so a writable
    // buffer is made first.
    check(av_frame_make_writable(sound.get()), "cannot make a sound buffer");
    sound->nb_samples = static_cast<int>(n);
    // With planar float mono, data[0] is the only plane.
    queue.take(reinterpret_cast<float*>(sound->data[0]), n);
    // pts is the number of samples encoded before this frame.
    sound->pts = audio_samples;
    audio_samples += static_cast<std::int64_t>(n);
    encode(audio.get(), audio_stream, sound.get(), "the AAC encoder failed");
  }

  // Encodes the queued audio up to the video's time (all of it at the end), so the two streams advance
  // together and the container interleaves them without holding much back.
  void encode_audio(bool all) {
    const auto size = static_cast<std::size_t>(audio->frame_size);
    // due is the audio time of the frames encoded so far: at 25 fps, 10 frames give 10 * 16000 /
    // 25 = 6400 samples; with a frame size of 1024, encoding stops at 7168, up to one frame ahead.
    const std::int64_t due = av_rescale_q(frames, av_inv_q(rate), AVRational{1, SAMPLE_RATE});
    while (queue.samples() >= size && (all || audio_samples < due)) encode_sound(size);
    // On the final call, a remainder shorter than frame_size goes out as one last, shorter frame.
    if (all && queue.samples() > 0) encode_sound(queue.samples());  // a shorter last frame
  }

  void add_frame(const Frame& frame, double fps) {
    if (!fmt) start(frame, fps);
    // Always true for the first frame, which set `shape` in start().
    if (frame.shape != shape) {
      write_failed("a frame of " + shape_text(frame) + " after frames of " + std::to_string(shape[0]) + " x " +
                   std::to_string(shape[1]) + " x " + std::to_string(shape[2]));
    }
    if (frame.type != ElementType::u8) write_failed("a frame of " + shape_text(frame) + " elements that are not 8-bit");
    // For example, 720 x 1280 x 3 needs at least 2764800 bytes.
    if (!frame.data || frame.bytes < shape[0] * shape[1] * shape[2]) {
      write_failed("a frame of " + std::to_string(frame.bytes) + " bytes is too small for " + shape_text(frame));
    }
    check(av_frame_make_writable(picture.get()), "cannot make a picture buffer");
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(frame.data.get());
    // Rows are tightly packed: one row is width × channels bytes.
    const int stride = static_cast<int>(shape[1] * shape[2]);
    // Only the even part is converted: an odd last row or column is left out.
    sws_scale(sws.get(), &pixels, &stride, 0, picture->height, picture->data, picture->linesize);
    picture->pts = frames;
    encode(video.get(), video_stream, picture.get(), "the H.264 encoder failed");
    ++frames;
    // Audio follows each frame up to the new video time.
    encode_audio(false);
  }

  void finish(const std::stop_token& stop) {
    if (!fmt) write_failed("no frame to write");
    // A stop is looked at after each step that takes time.
    const auto stopped = [&] {
      if (stop.stop_requested()) throw Cancelled();
    };
    // Queued audio is encoded first, then both encoders are drained, and only then is the trailer
    // written.
    encode_audio(true);
    encode(audio.get(), audio_stream, nullptr, "the AAC encoder failed");
    encode(video.get(), video_stream, nullptr, "the H.264 encoder failed");
    stopped();
    check(av_write_trailer(fmt.get()), "cannot finish the MP4 container");
    // Pushes the AVIO buffer into the file so that a failed write shows up in check_io() here.
    avio_flush(io.get());
    check_io("cannot finish the MP4 container");
    stopped();
  }
};

// Only settings and the target are kept; nothing is opened or written until the first frame.
Mp4Encoder::Mp4Encoder(const VideoTarget& file, Mp4Settings settings) : impl_(std::make_unique<Impl>()) {
  route_av_log();
  impl_->settings = std::move(settings);
  impl_->sink.file = &file;
}

Mp4Encoder::~Mp4Encoder() = default;

void Mp4Encoder::add_pcm(std::span<const std::uint8_t> pcm) {
  // An empty span adds nothing; otherwise the bytes are copied into a new shared chunk.
  if (!pcm.empty()) impl_->queue.push(std::make_shared<const Pcm>(pcm.begin(), pcm.end()));
}

void Mp4Encoder::add_pcm(SharedPcm pcm) { impl_->queue.push(std::move(pcm)); }

void Mp4Encoder::add_frame(const Frame& frame, double fps) {
  // Lives for the call, so check() can add what the libraries logged to the failure's detail.
  AvErrorLines lines;
  impl_->add_frame(frame, fps);
}

void Mp4Encoder::finish(const std::stop_token& stop) {
  AvErrorLines lines;
  impl_->finish(stop);
}

std::int64_t Mp4Encoder::frames() const { return impl_->frames; }

double Mp4Encoder::seconds() const {
  // Frames × den / num: 50 frames at 2997/100 give 50 × 100 / 2997 ≈ 1.668 seconds.
  return impl_->rate.num > 0 ? static_cast<double>(impl_->frames) * impl_->rate.den / impl_->rate.num : 0.0;
}

}  // namespace velmora::detail
