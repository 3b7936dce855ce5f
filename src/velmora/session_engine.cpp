/*
 * Builds a session engine from an avatar source or a ready session, and runs its frame loop as a
 * coroutine. Each run resets the session, pushes every shared chunk, and pulls frames until a pull
 * comes back empty, holding back anything before the first speech frame. Once the input ends, it
 * drains the session with short pauses between empty pulls until an idle frame, a stop request or
 * the quiet deadline ends it. It records why in the run state that stop_reason() reads.
 */
#include "velmora/session_engine.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/file_read.h"
#include "common/json.h"
#include "common/pytext.h"
#include "velmora/errors.hpp"
#include "velmora/materialise.h"
#include "velmora/module.h"
#include "velmora/outside.h"

namespace velmora::detail {
namespace {

constexpr const char* UNFINISHED = "unfinished";
constexpr const char* NO_SPEECH = "no-speech-in-utterance";
constexpr const char* IDLE_FRAME = "idle-frame (avatar returned to rest)";
// This is the pause between empty pulls while draining, and it bounds how late a stop request is
// noticed.
constexpr double EMPTY_PULL_PAUSE_S = 0.005;

json::Value read_manifest_json(const std::string& folder) {
  const std::string text = read_file(path_join(folder, "manifest.json"));
  try {
    return json::parse(text);
  } catch (const json::Error& e) {
    throw ValueError(e.what());
  }
}

}  // namespace

double SessionOptions::quiet_default() { return quiet_seconds(); }

void SessionOptions::sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string quiet_stop_text(double quiet) {
  char digits[400];  // %.0f of the largest double has 309 digits
  std::snprintf(digits, sizeof digits, "%.0f", quiet);
  return std::string("quiet-deadline (") + digits + "s with no frame)";
}

SessionEngine::SessionEngine(const std::string& source, SessionOptions options, std::stop_token stop)
    : options_(std::move(options)) {
  const auto services = outside();
  const auto& make_session = need(services->session_runtime, SESSION);
  // The source is materialised into a folder before its manifest is read from there, and a stop
  // cancels that step.
  const std::string folder = materialise(source, std::move(stop));
  const json::Value manifest = read_manifest_json(folder);
  s_ = make_session(folder, manifest);
  if (!s_) throw std::logic_error("the session runtime gave no session");
}

SessionEngine::SessionEngine(std::unique_ptr<session::Session> session, SessionOptions options)
    : s_(std::move(session)), options_(std::move(options)) {
  if (!s_) throw std::invalid_argument("a session engine needs a session");
}

Generator<Frame> SessionEngine::frames(Generator<Pcm> chunks) {
  // Both Pcm overloads move owned chunks into shared ones, so all three entry points run the same
  // static loop.
  return run(s_, run_, shared_chunks(std::move(chunks)), options_, {});
}

Generator<Frame> SessionEngine::frames(Generator<Pcm> chunks, std::stop_token stop) {
  return run(s_, run_, shared_chunks(std::move(chunks)), options_, std::move(stop));
}

Generator<Frame> SessionEngine::frames_shared(Generator<SharedPcm> chunks, std::stop_token stop) {
  return run(s_, run_, std::move(chunks), options_, std::move(stop));
}

// The session and run state come in as shared pointers by value, so the coroutine frame keeps them
// alive for as long as the generator exists.
Generator<Frame> SessionEngine::run(std::shared_ptr<session::Session> s, std::shared_ptr<RunState> state,
                                    Generator<SharedPcm> chunks, SessionOptions options, std::stop_token stop) {
  s->reset();
  // The run stays marked unfinished until one of the drain's exits overwrites it, so a run that is
  // abandoned or throws keeps this text.
  state->stop_reason = UNFINISHED;
  bool speaking = false;
  while (std::optional<SharedPcm> chunk = chunks.next()) {
    s->push(**chunk);
    while (true) {
      std::optional<session::Pulled> got = s->pull();
      // An empty pull while feeding ends the inner loop, so the next chunk gets pushed.
      if (!got) {
        s->check_render();
        break;
      }
      if (!speaking && got->kind != session::LE_UTT_SPEECH) continue;  // nothing before the first speech frame
      speaking = true;
      Frame frame = std::move(got->frame);
      co_yield std::move(frame);
    }
  }
  s->end();
  // With quiet at 2 s and now at 100 s, the drain gives up at the first empty pull after 102 s.
  double deadline = options.now() + options.quiet;
  while (true) {
    if (stop.stop_requested()) throw Cancelled();
    std::optional<session::Pulled> got = s->pull();
    if (!got) {
      if (options.now() > deadline) {
        s->check_render();
        state->stop_reason = quiet_stop_text(options.quiet);
        co_return;
      }
      options.sleep(EMPTY_PULL_PAUSE_S);
      continue;
    }
    if (!speaking) {
      if (got->kind != session::LE_UTT_SPEECH) {
        // Frames before any speech do not move the deadline.
        if (options.now() > deadline) {
          s->check_render();
          state->stop_reason = NO_SPEECH;
          co_return;
        }
        continue;
      }
      speaking = true;
    } else if (got->kind == session::LE_UTT_IDLE) {
      state->stop_reason = IDLE_FRAME;  // the rest frame itself is not handed out
      co_return;
    }
    // Set before the yield: the time the consumer keeps a frame counts against the next wait.
    deadline = options.now() + options.quiet;
    Frame frame = std::move(got->frame);
    co_yield std::move(frame);
  }
}

void SessionEngine::interrupt() {
  try {
    s_->reset();
  } catch (const std::exception&) {
  }
}

void SessionEngine::close() { s_->close(); }

}  // namespace velmora::detail
