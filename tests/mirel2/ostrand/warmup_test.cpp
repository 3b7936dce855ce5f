#include <gtest/gtest.h>

#include <filesystem>

#include "mirel2/ostrand/exit_status.h"
#include "mirel2/ostrand/host_state.h"
#include "mirel2/ostrand/staging.h"
#include "mirel2/ostrand/support/fake_renderer.h"
#include "mirel2/ostrand/support/fake_sed.h"
#include "mirel2/ostrand/support/log_capture.h"
#include "support/temp_dir.h"
#include "mirel2/ostrand/warmup.h"
#include "standins/litert/standin_models.h"
#include "support/bundle_fixture.h"

namespace velmora::ostrand {
namespace {

namespace standin = velmora::testing::standin;
using testing::FakeRenderer;
using testing::ScopedSed;
using velmora::testing::BundleFixture;
using velmora::testing::LogCapture;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// A canon latent of CANON_SIZE four-byte values, all zero bytes, used as every bundle's canon.bin.
const std::string CANON(std::size_t{CANON_SIZE} * 4, '\0');
const std::string COMBINED = standin::model_json(standin::combined_signatures());
const std::string SHARED_ENC = standin::model_json({standin::enc_signature(), standin::tok_signature()});
const std::string IDENTITY =
    standin::model_json({standin::step_signature(), standin::dec_signature(16), standin::dec_signature(8)});
// A colour correction; a bundle that carries it as color.json logs "colour-correct: APPLIED" and
// hands the renderer a non-null ColorCorrect.
const std::string GAIN_BIAS = R"({"gain": [1.0, 1.0, 1.0], "bias": [2, 0, 0]})";

// What warm-up handed to each part.
struct Seen {
  std::vector<std::string> paths;
  int threads = 0;
  // The chain's interpreter_count(): one per model file in the cases below.
  std::size_t interpreters = 0;
  bool renderer_made = false;
  bool cc = false;
  std::string label;
  std::string calls;  // the renderer's calls while serving
};

// Each test stages into a fresh temp directory, and teardown drops whatever staging is left.
class Warmup : public ::testing::Test {
 protected:
  // Clears the staged list, so the staged.empty() checks see only what this test staged.
  void SetUp() override { host_state().staged.clear(); }
  void TearDown() override { drop_staged(); }

  // Warm-up on `cpus` CPUs with a chain on the LiteRT stand-in, a scripted renderer and a server that feeds it
  // one chunk of audio.
  int run(const std::string& bundle, int threads, long cpus, Seen& seen) {
    WarmupDeps deps;
    // Wraps the real build_chain, recording the paths and thread count that warm-up chose before
    // the chain is built.
    deps.make_chain = [&](const std::vector<std::string>& paths, std::span<const float> canon, int t) {
      seen.paths = paths;
      seen.threads = t;
      auto chain = build_chain(paths, canon, t);
      seen.interpreters = chain->interpreter_count();
      return chain;
    };
    deps.make_renderer = [&](LitertChain&, std::shared_ptr<const ColorCorrect> cc) -> std::unique_ptr<StreamRenderer> {
      seen.renderer_made = true;
      seen.cc = cc != nullptr;
      return std::make_unique<FakeRenderer>(1600, 2);
    };
    // Feeds one chunk of 1600 zero samples and drains the ready chunks, then copies the fake's
    // call record; 7 is a distinct status, so a test can see it come back unchanged.
    deps.serve = [&](StreamRenderer& r, std::string_view label) {
      seen.label = label;
      const std::vector<float> pcm(1600);
      r.feed(pcm);
      r.ready_chunks([](std::span<const FramePair>) {});
      seen.calls = static_cast<FakeRenderer&>(r).calls;
      return 7;
    };
    // The CPU count warm-up sees is fixed to `cpus`, and the CPU root is its own temp directory.
    deps.cpu = CpuEnv{cpu_root_.str(), [cpus] { return cpus; }, [] { return std::nullopt; }};
    return run_with(bundle, std::nullopt, threads, deps);
  }

  // The status that warm-up on `bundle` (2 threads, 8 CPUs) ends the host with; 0 when it went on.
  int exit_status(const std::string& bundle, Seen& seen) {
    // Only HostExit is caught, so a runtime_error from the chain still reaches the test.
    try {
      run(bundle, 2, 8, seen);
    } catch (const HostExit& e) {
      return e.status;
    }
    return 0;
  }

  TempDir tmp_, cpu_root_;
  // Points staging into tmp_ for the fixture's lifetime.
  ScopedEnv stage_{"MIREL2_STAGE_DIR", tmp_.str() + "/stage"};
  ScopedSed sed_;
};

// With a single model file, the requested thread count passes through untouched, even when it
// exceeds the CPUs (16 on 4).
TEST_F(Warmup, OneModelFileKeepsTheThreadCount) {
  const std::string bundle =
      BundleFixture{{"canon.bin", CANON}, {"combined_litert.tflite", COMBINED}, {"color.json", GAIN_BIAS}}.write_zip(
          tmp_.path() / "anna.zip");
  Seen seen;
  LogCapture log;
  EXPECT_EQ(run(bundle, 16, 4, seen), 7);  // the server's status, unchanged
  EXPECT_EQ(seen.threads, 16);
  EXPECT_EQ(seen.interpreters, 1u);
  EXPECT_TRUE(seen.cc);
  EXPECT_EQ(seen.label, "combined_litert.tflite");
  // The fake renderer's record of the one feed and one drain that serve made.
  EXPECT_EQ(seen.calls, "fr");
  EXPECT_TRUE(host_state().staged.empty());  // the chain released the staged model once loaded
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0], "[tarnhost] warming up identity=" + bundle + " threads=16 ...");
  EXPECT_TRUE(lines[1].starts_with("[tarnhost] colour-correct: APPLIED")) << lines[1];
}

// With two model files, each interpreter gets at most half the cores; a line is logged only when
// the count had to change.
TEST_F(Warmup, TwoModelFilesShareTheCpus) {
  const std::string bundle = BundleFixture{{"canon.bin", CANON},
                                           {"identity.tflite", IDENTITY},
                                           {"shared-enc.tflite", SHARED_ENC}}
                                 .write_directory(tmp_.path() / "split");
  struct Case {
    int threads;
    long cpus;
    int chain_threads;
    bool split_line;
  };
  // Traced: 8 on 8 CPUs gives 4 (logged); 2 on 8 stays 2 (no line); 4 on 1 gives 1, not 0
  // (logged); 1 on 1 stays 1 (no line).
  for (const Case c : {Case{8, 8, 4, true}, Case{2, 8, 2, false}, Case{4, 1, 1, true}, Case{1, 1, 1, false}}) {
    Seen seen;
    LogCapture log;
    EXPECT_EQ(run(bundle, c.threads, c.cpus, seen), 7);
    EXPECT_EQ(seen.threads, c.chain_threads);
    // The encoder file comes first, whatever order the bundle lists the files in.
    EXPECT_EQ(seen.paths, (std::vector<std::string>{bundle + "/shared-enc.tflite", bundle + "/identity.tflite"}));
    EXPECT_EQ(seen.interpreters, 2u);
    EXPECT_FALSE(seen.cc);
    EXPECT_EQ(seen.label, "shared-enc.tflite+identity.tflite");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.split_line ? 5u : 4u) << log.text();
    EXPECT_EQ(lines[0], "[tarnhost] warming up identity=" + bundle + " threads=" + std::to_string(c.threads) + " ...");
    EXPECT_TRUE(lines[1].starts_with("[tarnhost] two-artifact split: base UNVERIFIED")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("[tarnhost] two-artifact split: enc=")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("[tarnhost] colour-correct: NOT APPLIED")) << lines[3];
    if (c.split_line) {
      EXPECT_EQ(lines[4], "[tarnhost] 2-interpreter split: threads " + std::to_string(c.threads) + " -> " +
                              std::to_string(c.chain_threads) + " (<= cores/2)");
    }
  }
}

// A bundle without canon.bin stops with status 3 right after the warming-up line, and no chain is
// built.
TEST_F(Warmup, ABundleFaultStopsBeforeTheColourLine) {
  const std::string bundle = BundleFixture{{"combined_litert.tflite", COMBINED}}.write_directory(tmp_.path() / "b");
  Seen seen;
  LogCapture log;
  EXPECT_EQ(exit_status(bundle, seen), 3);
  EXPECT_EQ(log.text(), "[tarnhost] warming up identity=" + bundle + " threads=2 ...\n[tarnhost] FATAL: no canon.bin in " +
                            bundle + " (per-identity canon latent required)\n");
  EXPECT_TRUE(seen.paths.empty());
}

// A zip bundle with a damaged member (its bytes no longer match their CRC-32, or its deflate data no longer
// inflates) is a bundle fault, as a missing member is: one FATAL line naming the bundle, the member and the
// cause, and status 3, before any model is loaded. Whichever member it is: the canon latent, the model, the
// colour correction.
TEST_F(Warmup, ADamagedMemberIsABundleFault) {
  const std::string color = R"({"gain": [1.0, 1.0, 1.0], "bias": [2, 0, 0]})";
  struct Case {
    std::size_t damaged;  // entry
    std::string line;     // what the FATAL line says after the bundle's path
  };
  // `damaged` is the entry's index in fixture order. The model entry is deflated, so its damage
  // shows as an inflate error whose wording is not fixed, and only the prefix is checked.
  const Case cases[] = {
      {0, ": cannot read canon.bin: CRC error"},
      {1, ": cannot read combined_litert.tflite: "},  // the inflate's own words
      {2, ": cannot read color.json: CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    velmora::testing::ZipImage zip =
        BundleFixture{{"canon.bin", CANON},
                      {"combined_litert.tflite", COMBINED, velmora::testing::Store::Deflated},
                      {"color.json", color}}
            .zip();
    // Damages the member's stored bytes in the image before it is written out.
    zip.corrupt_data(c.damaged);
    const std::string bundle = velmora::testing::write_bytes(tmp_.path() / "bundle.zip", zip.bytes);
    Seen seen;
    LogCapture log;
    EXPECT_EQ(exit_status(bundle, seen), 3);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], "[tarnhost] warming up identity=" + bundle + " threads=2 ...");
    EXPECT_TRUE(lines[1].starts_with("[tarnhost] FATAL: " + bundle + c.line)) << lines[1];
    EXPECT_TRUE(seen.paths.empty());
    // Every case writes the same bundle.zip, so staging is dropped to start each case the way
    // SetUp starts a test.
    drop_staged();
  }
}

// The encoder file lacks the token signature, so chain building throws after staging was released
// and before any renderer is made.
TEST_F(Warmup, AChainMissingASignatureFailsBeforeTheRenderer) {
  const std::string bundle = BundleFixture{{"canon.bin", CANON},
                                           {"identity.tflite", IDENTITY},
                                           {"shared-enc.tflite", standin::model_json({standin::enc_signature()})}}
                                 .write_zip(tmp_.path() / "b.zip");
  Seen seen;
  LogCapture log;
  EXPECT_THROW(run(bundle, 2, 8, seen), std::runtime_error);
  EXPECT_FALSE(seen.renderer_made);
  EXPECT_TRUE(host_state().staged.empty());  // released before the signatures were checked
}

}  // namespace
}  // namespace velmora::ostrand
