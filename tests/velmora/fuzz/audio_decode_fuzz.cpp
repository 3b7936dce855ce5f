// The fuzz target of an audio file's in-process probe and decode: the input is the file (held in memory, behind a
// descriptor, as a file opened by name would be), read as this process reads any audio file: the probe that the
// road through the ffmpeg program makes (headers only), then the decode through the libraries. A clip is bounded
// to 10 minutes here, so that a run stays within a fuzzer's memory limit whatever an input decodes to; every other
// bound is the library's own.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stop_token>

#include "common/fd.h"
#include "velmora/audio_input.h"
#include "velmora/audio_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmora::Fd file(::memfd_create("audio", MFD_CLOEXEC));
  if (!file.ok()) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(file.get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  velmora::detail::AudioLimits limits;
  limits.longest_clip_bytes = std::size_t{10 * 60} * 16000 * 2;
  const std::stop_token none;
  try {
    velmora::detail::probe_audio(file.get(), "audio", none);
  } catch (const std::exception&) {
    // A refusal is an answer.
  }
  try {
    velmora::detail::decode_file(file.get(), "audio", none, limits);
  } catch (const std::exception&) {
  }
  return 0;
}
