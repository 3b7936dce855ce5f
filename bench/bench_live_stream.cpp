// How the frames of a live audio source arrive, family by family, through the Avatar API: 10 s of a tone as a
// stream of items of `item` samples (16 kHz), pulled as fast as the engine asks for them, on
//   mirel2   the real tarnhost on the LiteRT stand-in (tests/velmora/outside/support: a stand-in bundle);
//   session  a "vantor2-light" avatar on the session runtime's stand-in;
//   fixture  a "vantor1" fixture avatar of 416 x 720 on the fixture runtime's stand-in.
// A burst is the frames that come after one pull of the source and before the next. Counters:
//   first_samples  audio pulled from the source when the first frame came;
//   first_frames   frames of the first burst;
//   first_ms       time from handing over the item that completed the first frame to that frame;
//   first_last_ms  the same, to the first burst's last frame;
//   burst_frames, burst_samples, burst_ms  for the later bursts before the source ends (the median of each):
//                  their frames, the audio pulled from one burst to the next, and the time from handing over
//                  the item to the burst's last frame;
//   items/s, frames/s  the pace of the whole render.
// BM_LiveStreamAtModelPace: the same for mirel2 with the stand-in's decoders at a real model's pace (40 ms a
// frame: 25 frames a second).
// BM_AbandonedRender: a mirel-2 render of a 10-minute clip abandoned after its first frame, then a render of
// 1 s, on one avatar; at the stand-in's own pace (spf_ms 0) or a real model's (40 ms a frame), with a model
// that loads at once (load_ms 0, the stand-in's own) or in load_ms, as a real one does. Counters:
//   host_kept      the share of abandons after which the next render ran on the same host;
//   abandon_ms     time from the abandon to the next render's first frame (the median);
//   clip_first_ms  time from the clip's render to its first frame (the host's pace for a first chunk).
// BM_AbandonClose: the first render of a newly opened mirel-2 avatar, of a 10-minute clip, closed after `frames`
// frames (1: before its first chunk has been read whole; 30: after it), at a real model's pace (spf_ms: 40 or 200
// ms a frame), on a host that goes on or (hung 1) is stopped for good (SIGSTOP) right before the close; then a
// render of 1 s. The stall limit is the process's own, VELMORA_MIREL2_STALL_TIMEOUT (the label says which).
// Counters:
//   close_ms       time the stream's close took (the median);
//   next_first_ms  time from the close to the next render's first frame (the median): what the abandon costs
//                  the next render (bringing the host back, or ending a hung one and starting another);
//   host_kept      the share of abandons after which the next render ran on the same host.
// BM_ClipRender: a whole 60 s clip through the API at the stand-in's pace ("frames/s"), the audio sent to the
// host only as far ahead as the adapter lets it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "velmora/outside/support/standin_avatars.h"
#include "velmora/velmora.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::AudioItem;
using velmora::Generator;

constexpr double SECONDS = 10.0;
const char* const FAMILIES[] = {"mirel2", "session", "fixture"};

struct Pulls {
  std::vector<std::size_t> samples;  // audio handed over after each pull
  std::vector<Clock::time_point> at;  // when each item was handed over
};

Generator<AudioItem> live(std::shared_ptr<const std::vector<std::int16_t>> audio, std::size_t item,
                          std::shared_ptr<Pulls> pulls) {
  for (std::size_t at = 0; at < audio->size(); at += item) {
    const std::size_t n = std::min(item, audio->size() - at);
    pulls->samples.push_back(at + n);
    pulls->at.push_back(Clock::now());
    AudioItem next = AudioItem::samples(std::span<const std::int16_t>(audio->data() + at, n));
    co_yield std::move(next);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string avatar_of(int family, const velmora::testing::TempDir& dir, double seconds_per_frame = 0) {
  switch (family) {
    case 0:
      return velmora::testing::mirel2_bundle(0, seconds_per_frame).write_directory(dir.path() / "m2");
    case 1:
      dir.write("light/manifest.json", R"({"engine": "vantor2-light"})");
      return (dir.path() / "light").string();
    default:
      return dir.write("face.v1", "vantor1-fixture 416 720\n");
  }
}

void live_stream(benchmark::State& state, int family, std::size_t item, double seconds_per_frame) {
  velmora::testing::TempDir dir;
  velmora::testing::ScopedEnv cache("VELMORA_CACHE_DIR", (dir.path() / "cache").string());
  velmora::Avatar avatar = velmora::open(avatar_of(family, dir, seconds_per_frame));
  const auto audio = std::make_shared<const std::vector<std::int16_t>>(velmora::testing::tone(SECONDS));

  std::map<std::string, double> figures;
  std::int64_t frames = 0, items = 0;
  for (auto _ : state) {
    auto pulls = std::make_shared<Pulls>();
    // Per frame: the pulls made when it came, and when it came.
    std::vector<std::size_t> pulls_before;
    std::vector<Clock::time_point> came;
    for (const velmora::Frame& frame : avatar.render(velmora::AudioInput::stream(live(audio, item, pulls)))) {
      benchmark::DoNotOptimize(frame.data.get());
      pulls_before.push_back(pulls->samples.size());
      came.push_back(Clock::now());
    }
    if (came.empty()) {
      state.SkipWithError("no frame came");
      return;
    }
    const auto ms = ms_between;
    std::vector<double> burst_frames, burst_samples, burst_ms;
    std::size_t previous_at = 0;  // audio pulled at the previous burst
    for (std::size_t f = 0; f < came.size();) {
      std::size_t g = f;
      while (g < came.size() && pulls_before[g] == pulls_before[f]) ++g;
      const std::size_t pull = pulls_before[f] - 1;  // the item handed over last
      const double to_last = ms(pulls->at[pull], came[g - 1]);
      if (f == 0) {
        figures["first_samples"] = static_cast<double>(pulls->samples[pull]);
        figures["first_frames"] = static_cast<double>(g);
        figures["first_ms"] = ms(pulls->at[pull], came[0]);
        figures["first_last_ms"] = to_last;
      } else if (pull + 1 < pulls->samples.size()) {
        burst_frames.push_back(static_cast<double>(g - f));
        burst_samples.push_back(static_cast<double>(pulls->samples[pull] - previous_at));
        burst_ms.push_back(to_last);
      }
      previous_at = pulls->samples[pull];
      f = g;
    }
    figures["burst_frames"] = median(burst_frames);
    figures["burst_samples"] = median(burst_samples);
    figures["burst_ms"] = median(burst_ms);
    frames += static_cast<std::int64_t>(came.size());
    items += static_cast<std::int64_t>(pulls->samples.size());
  }
  for (const auto& [name, value] : figures) state.counters[name] = value;
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  avatar.close();
}

void BM_LiveStream(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  state.SetLabel(FAMILIES[family]);
  live_stream(state, family, static_cast<std::size_t>(state.range(1)), 0);
}
BENCHMARK(BM_LiveStream)
    ->ArgNames({"family", "item"})
    ->ArgsProduct({{0, 1, 2}, {160, 320, 1600, 3200, 16000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

constexpr double MODEL_SECONDS_PER_FRAME = 0.040;

void BM_LiveStreamAtModelPace(benchmark::State& state) {
  state.SetLabel("mirel2, 40 ms a frame");
  live_stream(state, 0, static_cast<std::size_t>(state.range(0)), MODEL_SECONDS_PER_FRAME);
}
BENCHMARK(BM_LiveStreamAtModelPace)
    ->ArgNames({"item"})
    ->Arg(320)
    ->Arg(3200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

Generator<AudioItem> whole(std::shared_ptr<const std::vector<std::int16_t>> audio) {
  co_yield AudioItem::samples(std::span<const std::int16_t>(*audio));
}

void BM_AbandonedRender(benchmark::State& state) {
  const double seconds_per_frame = static_cast<double>(state.range(0)) / 1000.0;
  const double load_seconds = static_cast<double>(state.range(1)) / 1000.0;
  velmora::testing::TempDir dir;
  velmora::testing::ScopedEnv cache("VELMORA_CACHE_DIR", (dir.path() / "cache").string());
  velmora::Avatar avatar = velmora::open(
      velmora::testing::mirel2_bundle(load_seconds, seconds_per_frame).write_directory(dir.path() / "m2"));
  const auto clip = std::make_shared<const std::vector<std::int16_t>>(velmora::testing::tone(600));
  const auto reply = std::make_shared<const std::vector<std::int16_t>>(velmora::testing::tone(1));
  std::vector<double> abandon_ms, clip_first_ms;
  int kept = 0, abandons = 0;
  for (auto _ : state) {
    const std::vector<pid_t> hosts = velmora::testing::descendants(::getpid());
    const auto start = Clock::now();
    Clock::time_point abandoned;
    {
      velmora::FrameStream stream = avatar.render(velmora::AudioInput::stream(whole(clip)));
      if (!stream.next()) {
        state.SkipWithError("no frame came");
        return;
      }
      clip_first_ms.push_back(ms_between(start, Clock::now()));
      abandoned = Clock::now();
    }
    velmora::FrameStream next = avatar.render(velmora::AudioInput::stream(whole(reply)));
    if (!next.next()) {
      state.SkipWithError("no frame came");
      return;
    }
    abandon_ms.push_back(ms_between(abandoned, Clock::now()));
    while (next.next()) {
    }
    ++abandons;
    if (velmora::testing::descendants(::getpid()) == hosts) ++kept;
  }
  state.counters["host_kept"] = static_cast<double>(kept) / static_cast<double>(std::max(abandons, 1));
  state.counters["abandon_ms"] = median(abandon_ms);
  state.counters["clip_first_ms"] = median(clip_first_ms);
  avatar.close();
}
BENCHMARK(BM_AbandonedRender)
    ->ArgNames({"spf_ms", "load_ms"})
    ->Args({0, 0})
    ->Args({40, 0})
    ->Args({40, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

void BM_AbandonClose(benchmark::State& state) {
  const double seconds_per_frame = static_cast<double>(state.range(0)) / 1000.0;
  const auto frames = static_cast<int>(state.range(1));
  const bool hung = state.range(2) != 0;
  const char* stall = std::getenv("VELMORA_MIREL2_STALL_TIMEOUT");
  state.SetLabel(std::string("stall limit ") + (stall ? stall : "60 (default)"));
  velmora::testing::TempDir dir;
  velmora::testing::ScopedEnv cache("VELMORA_CACHE_DIR", (dir.path() / "cache").string());
  const std::string bundle = velmora::testing::mirel2_bundle(0, seconds_per_frame).write_directory(dir.path() / "m2");
  const auto clip = std::make_shared<const std::vector<std::int16_t>>(velmora::testing::tone(600));
  const auto reply = std::make_shared<const std::vector<std::int16_t>>(velmora::testing::tone(1));
  std::vector<double> close_ms, next_first_ms;
  int kept = 0, abandons = 0;
  for (auto _ : state) {
    velmora::Avatar avatar = velmora::open(bundle);  // a host that has rendered nothing yet
    const std::vector<pid_t> hosts = velmora::testing::descendants(::getpid());
    velmora::FrameStream stream = avatar.render(velmora::AudioInput::stream(whole(clip)));
    for (int i = 0; i < frames; ++i) {
      if (!stream.next()) {
        state.SkipWithError("no frame came");
        return;
      }
    }
    if (hung && !hosts.empty()) ::kill(hosts[0], SIGSTOP);
    const auto closing = Clock::now();
    stream.close();
    const auto closed = Clock::now();
    close_ms.push_back(ms_between(closing, closed));
    velmora::FrameStream next = avatar.render(velmora::AudioInput::stream(whole(reply)));
    if (!next.next()) {
      state.SkipWithError("no frame came");
      return;
    }
    next_first_ms.push_back(ms_between(closed, Clock::now()));
    while (next.next()) {
    }
    ++abandons;
    if (velmora::testing::descendants(::getpid()) == hosts) ++kept;
    avatar.close();
  }
  state.counters["close_ms"] = median(close_ms);
  state.counters["next_first_ms"] = median(next_first_ms);
  state.counters["host_kept"] = static_cast<double>(kept) / static_cast<double>(std::max(abandons, 1));
}
BENCHMARK(BM_AbandonClose)
    ->ArgNames({"spf_ms", "frames", "hung"})
    ->Args({40, 1, 0})
    ->Args({40, 30, 0})
    ->Args({40, 1, 1})
    ->Args({200, 1, 0})
    ->Args({200, 30, 0})
    ->Args({200, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_ClipRender(benchmark::State& state) {
  velmora::testing::TempDir dir;
  velmora::testing::ScopedEnv cache("VELMORA_CACHE_DIR", (dir.path() / "cache").string());
  velmora::Avatar avatar = velmora::open(avatar_of(0, dir));
  const auto clip = std::make_shared<const std::vector<std::int16_t>>(velmora::testing::tone(60));
  std::int64_t frames = 0;
  for (auto _ : state) {
    for (const velmora::Frame& frame : avatar.render(velmora::AudioInput::stream(whole(clip)))) {
      benchmark::DoNotOptimize(frame.data.get());
      ++frames;
    }
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  avatar.close();
}
BENCHMARK(BM_ClipRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
