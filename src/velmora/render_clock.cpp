/*
 * Provides the default steady clock and moves owned PCM chunks into shared ones. RenderClock
 * counts frames and rates them over the span from the first chunk to the last frame.
 */
#include "velmora/render_clock.h"

#include <algorithm>
#include <chrono>

namespace velmora::detail {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Generator<SharedPcm> shared_chunks(Generator<Pcm> source) {
  while (auto chunk = source.next()) {
    SharedPcm shared = std::make_shared<const Pcm>(std::move(*chunk));
    co_yield std::move(shared);
  }
}

void RenderClock::frame() {
  t1_ = now_();
  ++n_;
}

std::optional<RenderStats> RenderClock::stats() const {
  if (!t0_ || !t1_ || n_ == 0) return std::nullopt;
  // For example, 50 frames over 2 s give 25 per second, and the floor keeps equal stamps from
  // dividing by zero.
  const double secs = std::max(*t1_ - *t0_, 1e-9);
  return RenderStats{n_, secs, static_cast<double>(n_) / secs};
}

}  // namespace velmora::detail
