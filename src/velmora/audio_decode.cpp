// Decoding an audio file in-process through the FFmpeg libraries: the road taken when the ffmpeg program is
// not installed. The file is opened by its probe (audio_probe.h), and its first audio stream is decoded and
// resampled to 16 kHz mono s16, into a clip set aside for the longest a render takes; the decode stops as soon
// as the clip passes it. What the ffmpeg program does with a file, this does too: a packet that the decoder
// refuses is left out (the file is refused when most are), a read that fails ends the input, and a stream whose
// rate, channels or sample format change along the way is resampled piece by piece.

#include <memory>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/pytext.h"
#include "velmora/av.h"
#include "velmora/audio_input.h"
#include "velmora/audio_probe.h"
#include "velmora/errors.hpp"
#include "velmora/module.h"

namespace velmora::detail {
namespace {

// The resampler, set up from the first decoded frame, and again from each frame whose rate, channels or sample
// format differ from those before it.
class Resampler {
 public:
  Resampler(Pcm& out, const std::string& path, std::size_t longest) : out_(out), path_(path), longest_(longest) {}
  ~Resampler() { av_channel_layout_uninit(&in_layout_); }
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  void feed(const AVFrame* frame) {
    if (swr_ && !matches(frame)) flush();  // what the old setup still holds goes first
    if (!swr_) setup(frame);
    convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
  }

  // The samples still held inside the resampler; a frame fed after it sets the resampler up again.
  void flush() {
    if (!swr_) return;
    while (convert(nullptr, 0) > 0) {
    }
    swr_.reset();
    av_channel_layout_uninit(&in_layout_);
  }

 private:
  void setup(const AVFrame* frame) {
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in_layout_, frame->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&in_layout_, &frame->ch_layout) < 0) {
      throw std::runtime_error("cannot copy the channel layout");
    }
    check_rate(frame->sample_rate, path_);
    in_format_ = frame->format;
    in_rate_ = frame->sample_rate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* s = nullptr;
    int rc = swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_S16, SAMPLE_RATE, &in_layout_,
                                 static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr);
    swr_.reset(s);
    if (rc >= 0) rc = swr_init(s);
    if (rc < 0) throw std::runtime_error("cannot set up the resampler (" + std::to_string(rc) + ")");
  }

  bool matches(const AVFrame* frame) const {
    if (frame->format != in_format_ || frame->sample_rate != in_rate_) return false;
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) return frame->ch_layout.nb_channels == in_layout_.nb_channels;
    return av_channel_layout_compare(&frame->ch_layout, &in_layout_) == 0;
  }

  // Converts into the clip where the room the resampler may need is there; otherwise into a piece of its
  // own, appended once its true size is known to keep the clip within the longest (the clip, set aside for the
  // longest, is never grown for room that is not used).
  int convert(const std::uint8_t** in, int in_count) {
    const int room = swr_get_out_samples(swr_.get(), in_count);
    if (room < 0) throw std::runtime_error("resampler failed (" + std::to_string(room) + ")");
    const std::size_t at = out_.size();
    const std::size_t room_bytes = static_cast<std::size_t>(room) * 2;
    const bool in_place = out_.capacity() - at >= room_bytes;
    if (in_place) out_.resize(at + room_bytes);
    else piece_.resize(room_bytes);
    std::uint8_t* dst = in_place ? out_.data() + at : piece_.data();
    const int n = swr_convert(swr_.get(), &dst, room, in, in_count);
    if (n < 0) {
      out_.resize(at);
      throw std::runtime_error("resampler failed (" + std::to_string(n) + ")");
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * 2;
    check_clip_bytes(at + bytes, path_, longest_);  // the decode stops here
    if (in_place) out_.resize(at + bytes);
    else out_.insert(out_.end(), piece_.begin(), piece_.begin() + static_cast<std::ptrdiff_t>(bytes));
    return n;
  }

  Pcm& out_;
  Pcm piece_;  // output that found no room in the clip
  const std::string& path_;
  std::size_t longest_;
  AvPtr<SwrContext> swr_;
  AVChannelLayout in_layout_{};
  int in_format_ = -1;
  int in_rate_ = 0;
};

// The ffmpeg program's rule for a stream whose packets the decoder refuses: each is left out, and the decode
// fails at its end when more than two thirds of the decoder's answers (frames and refusals) were refusals.
constexpr double MOST_REFUSED = 2.0 / 3.0;

Pcm decode_all(int fd, const std::string& path, const std::stop_token& stop, const AudioLimits& limits) {
  ProbedFile fmt(fd, path, stop, audio_kind(fd, path, stop), /*look_into_streams=*/true, limits);
  const int index = fmt.audio_stream();
  if (index < 0) throw std::runtime_error("no audio stream in " + py_repr(path));
  // The other streams' packets are not needed: demuxers that can skip them do.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* par = fmt->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) throw std::runtime_error(std::string("no decoder for ") + avcodec_get_name(par->codec_id));
  AvPtr<AVCodecContext> ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::bad_alloc();
  int rc = avcodec_parameters_to_context(ctx.get(), par);
  if (rc < 0) throw AvError(rc, path);
  if ((rc = avcodec_open2(ctx.get(), codec, nullptr)) < 0) throw AvError(rc, path);

  AvPtr<AVPacket> packet(av_packet_alloc());
  AvPtr<AVFrame> frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  Pcm out = clip_with_room(limits.longest_clip_bytes);
  Resampler resampler(out, path, limits.longest_clip_bytes);

  std::uint64_t frames = 0;
  std::uint64_t refused = 0;
  int last_refusal = 0;
  const auto count_refusal = [&](int r) {
    if (r == AVERROR_EXIT && stop.stop_requested()) throw Cancelled();
    ++refused;
    last_refusal = r;
  };
  auto drain = [&] {
    for (;;) {
      const int r = avcodec_receive_frame(ctx.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        count_refusal(r);
        return;
      }
      ++frames;
      if (frame->nb_samples > 0) fmt.audio_came();
      resampler.feed(frame.get());
      av_frame_unref(frame.get());
    }
  };
  int read_error = 0;  // a read that failed ends the input, as it does for the ffmpeg program
  for (;;) {
    if (stop.stop_requested()) throw Cancelled();
    rc = av_read_frame(fmt.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      if (rc == AVERROR_EXIT && stop.stop_requested()) throw Cancelled();
      read_error = rc;
      break;
    }
    if (packet->stream_index == index) {
      rc = avcodec_send_packet(ctx.get(), packet.get());
      av_packet_unref(packet.get());
      if (rc < 0) count_refusal(rc);
      else drain();
    } else {
      av_packet_unref(packet.get());
    }
  }
  fmt.check_reads();  // the end of the file may have been a bound
  if ((rc = avcodec_send_packet(ctx.get(), nullptr)) < 0) throw AvError(rc, path);
  drain();
  resampler.flush();
  if (static_cast<double>(refused) > static_cast<double>(frames + refused) * MOST_REFUSED) {
    throw AvError(last_refusal, path);
  }
  if (out.empty() && read_error != 0) throw AvError(read_error, path);
  if (out.empty()) refuse_no_audio();
  return out;
}

}  // namespace

Pcm decode_file(int fd, const std::string& path, const std::stop_token& stop) {
  return decode_file(fd, path, stop, AudioLimits{});
}

Pcm decode_file(int fd, const std::string& path, const std::stop_token& stop, const AudioLimits& limits) {
  route_av_log();
  AvErrorLines errors;
  try {
    return decode_all(fd, path, stop, limits);
  } catch (const Cancelled&) {
    throw;
  } catch (const Failed&) {
    throw;  // a refusal (a kind that is not read, a rate or a length no render takes), said as such
  } catch (const std::exception&) {
    if (stop.stop_requested()) throw Cancelled();  // a read the stop cut short
    throw refuse<Failed>("could not read that audio", Detail::current());
  }
}

}  // namespace velmora::detail
