/*
 * Turns a stream's 16-bit audio into the render host's input bytes and takes the host's output
 * apart into frames. StepWriter converts queued chunks into sample steps a block at a time, each
 * step headed by its sample count, and a request can only follow once every queued sample has been
 * made into bytes. RecordReader collects the hello line, then reads records as a 4-byte index
 * followed by width×height×3 pixel bytes. A single readv puts the rest of the current record
 * straight into its buffer and sends anything after it through parse. Records are kept as frames
 * or read into scratch space, depending on discard_ and keep_upto_.
 */
#include "velmora/outside/host_stream.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/pytext.h"
#include "mirel2/ostrand/protocol.h"
#include "velmora/audio_input.h"
#include "velmora/session.hpp"

namespace velmora::detail {
namespace {

using ostrand::END_OF_FLUSH_INDEX;
using ostrand::HELLO_MAX_BYTES;
using ostrand::HELLO_PREFIX;
using ostrand::MAX_STEP_SAMPLES;

constexpr int HOST_SAMPLE_RATE = 16000;
// Caps one block: bytes_ grows by at most a 4-byte header plus this many 4-byte floats.
constexpr std::size_t CONVERT_BLOCK = 16384;  // samples converted to float32 at a time
constexpr std::size_t READ_BYTES = 1 << 20;   // one read of the host's output takes a whole record and more

}  // namespace

// ---- StepWriter -------------------------------------------------------------------------------------------

StepWriter::StepWriter(std::size_t step_samples)
    : step_samples_(std::clamp<std::size_t>(step_samples, 1, MAX_STEP_SAMPLES)) {
  // The largest block make_block appends, so refilling an emptied buffer does not reallocate.
  bytes_.reserve(4 + CONVERT_BLOCK * 4);
}

void StepWriter::start_stream() {
  samples_ = 0;
  declared_ = 0;
  // UINT64_MAX means no limit; resetting carry_ drops an odd byte left over from the previous
  // stream.
  ahead_ = UINT64_MAX;
  carry_.reset();
}

void StepWriter::queue_chunk(std::shared_ptr<const Pcm> chunk) {
  std::span<const std::uint8_t> bytes;
  if (chunk) bytes = *chunk;
  const WholeSamples w = whole_samples(bytes, carry_);
  joined_size_ = w.joined ? 2 : 0;
  if (w.joined) joined_ = *w.joined;
  whole_ = w.whole;
  chunk_ = std::move(chunk);
  chunk_at_ = 0;
  // Counts the joined sample too, e.g. a carried byte plus a 5-byte chunk gives 6 bytes, which is
  // 3 samples.
  samples_ += chunk_size() / 2;
}

void StepWriter::queue_request(std::uint32_t word) {
  while (chunk_at_ < chunk_size() || step_left_ > 0) make_block(false);
  // Reuses the buffer only when everything in it has been written; otherwise the word is appended
  // after the unwritten bytes.
  if (written_ == bytes_.size()) {
    bytes_.clear();
    written_ = 0;
  }
  append_le(word);
}

void StepWriter::silence_rest() { drop_chunk(); }

void StepWriter::drop_unwritten() {
  drop_chunk();
  step_left_ = 0;
  bytes_.clear();
  written_ = 0;
}

void StepWriter::drop_chunk() {
  chunk_.reset();
  joined_size_ = 0;
  whole_ = {};
  chunk_at_ = 0;
}

void StepWriter::refill() {
  // Blocks made earlier must be written out before new ones are made.
  if (written_ < bytes_.size()) return;
  bytes_.clear();
  written_ = 0;
  make_block(true);
}

void StepWriter::append_le(std::uint32_t word) {
  // Little-endian byte order, whatever the host machine uses.
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                             static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  bytes_.insert(bytes_.end(), b, b + 4);
}

// Once the chunk is used up (or dropped), the rest of a step is silence.
void StepWriter::make_block(bool bounded) {
  if (step_left_ == 0) {
    std::size_t left = std::min((chunk_size() - chunk_at_) / 2, step_samples_);
    // Subtracts without going below zero: with ahead_ 3200 and declared_ 2560, at most 640 samples
    // are declared; once ahead_ ≤ declared_, no step starts.
    if (bounded) left = static_cast<std::size_t>(std::min<std::uint64_t>(left, ahead_ - std::min(ahead_, declared_)));
    if (left == 0) return;
    step_left_ = left;
    declared_ += left;
    append_le(static_cast<std::uint32_t>(step_left_));
  }
  // A step longer than CONVERT_BLOCK is converted over several refills; its header goes out only
  // once.
  const std::size_t n = std::min(step_left_, CONVERT_BLOCK);
  const std::size_t at = bytes_.size();
  bytes_.resize(at + n * 4);
  std::uint8_t* dst = bytes_.data() + at;
  const bool silence = chunk_at_ >= chunk_size();
  for (std::size_t i = 0; i < n; ++i) {
    float v = 0.0f;
    if (!silence) {
      std::int16_t s;
      std::memcpy(&s, chunk_byte(chunk_at_ + 2 * i), 2);
      v = static_cast<float>(s) / 32768.0f;
    }
    std::memcpy(dst + 4 * i, &v, 4);
  }
  // A silent block does not advance through the chunk, and step_left_ still counts down, so a step
  // that was cut short ends with zeros.
  if (!silence) chunk_at_ += 2 * n;
  step_left_ -= n;
}

// ---- RecordReader -----------------------------------------------------------------------------------------

RecordReader::RecordReader() : stage_(new std::uint8_t[READ_BYTES]) {}

RecordReader::Read RecordReader::read_from(int fd) {
  iovec iov[2];
  int n = 0;
  std::size_t direct = 0;
  // Once the hello is parsed and pixels are being read, the rest of this record's pixels is the
  // first target of the read.
  if (hello_done_ && pixels_have_ >= 0) {
    direct = hello_.frame_bytes() - static_cast<std::size_t>(pixels_have_);
    iov[n++] = {target() + pixels_have_, direct};
  }
  iov[n++] = {stage_.get(), READ_BYTES};
  const ssize_t r = ::readv(fd, iov, n);
  // Any other failure is treated like end of file.
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return Read::nothing;
  if (r <= 0) return Read::end;
  std::size_t got = static_cast<std::size_t>(r);
  // E.g. 500 pixel bytes still owed and 800 bytes read: 500 finish the record and the other 300
  // are parsed from stage_.
  const std::size_t into_frame = std::min(got, direct);
  if (into_frame > 0) advance(into_frame);
  got -= into_frame;
  if (got == 0) return Read::bytes;
  if (!hello_done_) {
    hello_text_.append(reinterpret_cast<const char*>(stage_.get()), got);
  } else {
    parse(stage_.get(), got);
  }
  return Read::bytes;
}

RecordReader::Read RecordReader::drop_from(int fd) {
  const ssize_t r = ::read(fd, stage_.get(), READ_BYTES);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return Read::nothing;
  return r <= 0 ? Read::end : Read::bytes;
}

bool RecordReader::take_hello() {
  if (hello_done_) return true;
  const auto nl = hello_text_.find('\n');
  if (nl == std::string::npos) return false;
  const std::string rest = hello_text_.substr(nl + 1);
  hello_text_.resize(nl);
  // Parsed before hello_done_ is set, so a hello that throws leaves the reader still waiting for
  // it.
  parse_hello(hello_text_);
  hello_done_ = true;
  // Bytes after the newline are records, and parsing them needs hello_.frame_bytes().
  if (!rest.empty()) parse(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  return true;
}

bool RecordReader::hello_too_long() const { return !hello_done_ && hello_text_.size() > HELLO_MAX_BYTES; }

void RecordReader::start_stream() {
  records_seen_ = 0;
  keep_upto_.reset();
}

std::optional<Frame> RecordReader::take_frame() {
  if (ready_.empty()) return std::nullopt;
  Frame f = std::move(ready_.front());
  ready_.pop_front();
  return f;
}

void RecordReader::parse(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::span<std::uint8_t> into = room();
    const std::size_t take = std::min(into.size(), size);
    std::memcpy(into.data(), data, take);
    data += take;
    size -= take;
    advance(take);
  }
}

std::span<std::uint8_t> RecordReader::room() {
  if (pixels_have_ < 0) return {index_bytes_ + index_have_, 4 - index_have_};
  return {target() + pixels_have_, hello_.frame_bytes() - static_cast<std::size_t>(pixels_have_)};
}

std::uint8_t* RecordReader::target() {
  if (keep_current_) return reinterpret_cast<std::uint8_t*>(pixels_.get());
  // The scratch buffer is sized once and reused for every dropped record.
  if (scratch_.size() != hello_.frame_bytes()) scratch_.resize(hello_.frame_bytes());
  return scratch_.data();
}

void RecordReader::advance(std::size_t n) {
  if (pixels_have_ < 0) {
    index_have_ += n;
    if (index_have_ < 4) return;
    index_have_ = 0;
    std::int32_t index;
    std::memcpy(&index, index_bytes_, 4);
    // A marker carries no pixels; markers_owed_ never goes below zero.
    if (index == END_OF_FLUSH_INDEX) {
      if (markers_owed_ > 0) --markers_owed_;
      return;
    }
    if (index < 0) throw session::EngineFailed(STOPPED, "the render host sent the frame index " + std::to_string(index));
    current_index_ = index;
    keep_current_ = !discard_ && (!keep_upto_ || index <= *keep_upto_);
    // Each kept record gets a buffer of its own, so frames already handed out are never
    // overwritten.
    if (keep_current_) pixels_.reset(new std::byte[hello_.frame_bytes()]);
    pixels_have_ = 0;
    return;
  }
  pixels_have_ += static_cast<std::int64_t>(n);
  if (static_cast<std::size_t>(pixels_have_) == hello_.frame_bytes()) finish_record();
}

void RecordReader::finish_record() {
  pixels_have_ = -1;
  // Dropped records are counted too.
  ++records_seen_;
  if (!keep_current_) return;
  Frame f;
  // Aliases the owning array pointer, so the frame keeps the buffer alive after pixels_ is reset.
  f.data = std::shared_ptr<const std::byte>(pixels_, pixels_.get());
  f.bytes = hello_.frame_bytes();
  f.shape = {static_cast<std::size_t>(hello_.height), static_cast<std::size_t>(hello_.width), 3};
  f.type = ElementType::u8;
  f.index = current_index_;
  ready_.push_back(std::move(f));
  pixels_.reset();
}

void RecordReader::parse_hello(const std::string& line) {
  auto bad = [&](const std::string& why) {
    // Only the first 200 characters of the line go into the message.
    return session::EngineFailed(BAD_HELLO, why + " in the render host's hello line " + py_repr(line.substr(0, 200)));
  };
  if (line.compare(0, HELLO_PREFIX.size(), HELLO_PREFIX) != 0) throw bad("no \"READY \"");
  json::Value hello;
  try {
    hello = json::parse(std::string_view(line).substr(HELLO_PREFIX.size()));
  } catch (const json::Error& e) {
    throw bad(std::string("JSON error (") + e.what() + ")");
  }
  auto positive = [&](const char* key) -> std::int64_t {
    const json::Value* v = hello.find(key);
    // Each field must be an integer from 1 to 100000.
    if (!v || !v->int_fits() || v->as_int() <= 0 || v->as_int() > 100000) throw bad(std::string("no usable \"") + key + "\"");
    return v->as_int();
  };
  hello_.fps = static_cast<int>(positive("fps"));
  hello_.width = static_cast<int>(positive("width"));
  hello_.height = static_cast<int>(positive("height"));
  hello_.sample_rate = static_cast<int>(positive("sample_rate"));
  // A whole number of samples per frame is needed: fps 25 gives 640, while fps 30 fails because
  // 16000 % 30 is 10.
  if (hello_.sample_rate != HOST_SAMPLE_RATE || hello_.sample_rate % hello_.fps != 0) {
    throw bad("a sample rate this adapter cannot feed");
  }
}

}  // namespace velmora::detail
