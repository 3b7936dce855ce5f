#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "mirel2/ostrand/host_state.h"
#include "mirel2/ostrand/staging.h"
#include "mirel2/ostrand/support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/bundle_fixture.h"

namespace velmora::ostrand {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override { host_state().staged.clear(); }
  void TearDown() override { drop_staged(); }
  TempDir tmp_;
  // The system's temporary directory, pointed at a folder of our own so that its content can be checked.
  ScopedEnv tmpdir_{"TMPDIR", (tmp_.path() / "sys").string()};
  ScopedEnv stage_{"MIREL2_STAGE_DIR", std::nullopt};
  bool made_ = fs::create_directories(tmp_.path() / "sys");
};

TEST_F(Staging, StageDirectoryFollowsTheVariable) {
  const std::string file = tmp_.write("plain", "x");
  struct Case {
    std::optional<std::string> value;
    std::string where;  // the folder the copy lands in
    std::string log;
  };
  const Case cases[] = {
      {std::nullopt, tmp_.str() + "/sys", ""},
      {"   ", tmp_.str() + "/sys", ""},
      {" " + tmp_.str() + "/new/deeper/stage ", tmp_.str() + "/new/deeper/stage", ""},
      {file, tmp_.str() + "/sys",
       "[tarnhost] MIREL2_STAGE_DIR='" + file + "' unusable ([Errno 17] File exists: '" + file +
           "') \u2014 staging in the default temp dir instead\n"},
      {file + "/sub", tmp_.str() + "/sys",
       "[tarnhost] MIREL2_STAGE_DIR='" + file + "/sub' unusable ([Errno 20] Not a directory: '" + file +
           "/sub') \u2014 staging in the default temp dir instead\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MIREL2_STAGE_DIR", c.value);
    LogCapture log;
    const std::string p = stage_tflite(tmp_.str() + "/bundle.imx", "x/y/identity.tflite", "DELTA");
    // In a private folder of this host's own there.
    const fs::path folder = fs::path(p).parent_path();
    EXPECT_EQ(folder.parent_path().string(), c.where) << p;
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << p;
    EXPECT_TRUE(ends_with(fs::path(p).filename().string(), "_identity.tflite")) << p;
    EXPECT_EQ(slurp(p), "DELTA");
    EXPECT_EQ(host_state().staged, std::vector<std::string>{p});
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An unusable directory is reported again for every file staged.
    stage_tflite(tmp_.str() + "/bundle.imx", "combined_litert.tflite", "");
    EXPECT_EQ(log.text(), c.log + c.log) << p;
    drop_staged();
    EXPECT_FALSE(fs::exists(folder)) << p;
  }
}

TEST_F(Staging, DirectoryBundleMembersAreTheirOwnFiles) {
  const std::string bundle = testing::BundleFixture{{"combined_litert.tflite", "MODEL"}}.write_directory(tmp_.path() / "b");
  const std::string own = stage_tflite(bundle, "combined_litert.tflite", "ignored");
  EXPECT_EQ(own, bundle + "/combined_litert.tflite");
  EXPECT_TRUE(host_state().staged.empty());
  release_staged({own});
  EXPECT_EQ(slurp(own), "MODEL");
  // A name the directory does not hold as a regular file is staged like a container member.
  fs::create_directory(bundle + "/identity.tflite");
  const std::string copy = stage_tflite(bundle, "identity.tflite", "DELTA");
  EXPECT_NE(copy, bundle + "/identity.tflite");
  EXPECT_EQ(slurp(copy), "DELTA");
  EXPECT_EQ(host_state().staged, std::vector<std::string>{copy});
}

TEST_F(Staging, ReleaseDeletesOnlyListedPathsOnce) {
  const std::string a = stage_tflite("none", "a.tflite", "A");
  const std::string b = stage_tflite("none", "b.tflite", "B");
  const std::string stranger = tmp_.write("stranger.tflite", "S");
  release_staged({stranger, a, a});
  EXPECT_TRUE(fs::exists(stranger));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(host_state().staged, std::vector<std::string>{b});
  // The list itself may be handed over.
  release_staged(host_state().staged);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(host_state().staged.empty());
  EXPECT_TRUE(files_in(tmp_.path() / "sys").empty());  // the host's folder goes with its last copy
}

TEST_F(Staging, UndeletableFilesStayListedAndTheExitHookGivesUp) {
  const std::string a = stage_tflite("none", "a.tflite", "A");
  const std::string b = stage_tflite("none", "b.tflite", "B");
  // A non-empty folder in a's place cannot be unlinked (root ignores permissions, not this).
  fs::remove(a);
  fs::create_directories(a + "/inside");
  release_staged({a, b});
  EXPECT_EQ(host_state().staged, std::vector<std::string>{a});
  EXPECT_FALSE(fs::exists(b));
  drop_staged();
  EXPECT_TRUE(host_state().staged.empty());
  EXPECT_TRUE(fs::is_directory(a));
  drop_staged();  // an empty list does nothing
  fs::remove_all(a);
}

TEST_F(Staging, AFailedWriteLeavesNoFileBehind) {
  // A file size limit makes the write fail part-way (EFBIG instead of the signal).
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<std::system_error> failure;
  try {
    stage_tflite("none", "big.tflite", std::string(100000, 'm'));
  } catch (const std::system_error& e) {
    failure = e;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code().value(), EFBIG);
  EXPECT_TRUE(files_in(tmp_.path() / "sys").empty());
  EXPECT_TRUE(host_state().staged.empty());
}

// A stage directory that shows every file with the mount's owner and mode 0755 (a USB stick's FAT, a share)
// takes the copies all the same, and the host's folder goes with its last one.
TEST_F(Staging, AStageDirectoryThatKeepsNoOwnersOrModesTakesTheCopies) {
  testing::FixedModeMount mount(tmp_.path());
  if (!mount.ok()) GTEST_SKIP() << "no FUSE mount with fixed modes here (bindfs)";
  ScopedEnv env("MIREL2_STAGE_DIR", mount.path().string());
  const std::string a = stage_tflite("none", "a.tflite", "A");
  EXPECT_EQ(slurp(a), "A");
  release_staged({a});
  EXPECT_TRUE(files_in(mount.path()).empty());
}

TEST_F(Staging, AStageDirectoryThatTakesNoFilesIsTheCallersError) {
  // It exists, so nothing is logged; creating the file there fails, also for root.
  ScopedEnv env("MIREL2_STAGE_DIR", "/proc");
  LogCapture log;
  EXPECT_THROW(stage_tflite("none", "a.tflite", "A"), std::system_error);
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(host_state().staged.empty());
}

TEST(StagingProcess, TheExitHookRemovesStagedCopiesAfterEveryOrderlyEnd) {
  const std::string probe = std::string(VELMORA_BIN_DIR) + "/stage_probe";
  const struct {
    const char* end;
    int status;
  } cases[] = {{"return0", 0}, {"throw", 1}, {"return2", 2}, {"fatal", 3}};
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string bundle = testing::BundleFixture{{"m/combined_litert.tflite", "MODEL"}, {"identity.tflite", "ID"}}
                                   .write_zip(tmp.path() / "bundle.zip");
    const auto r = testing::run_process({probe, bundle}, "",
                                        {{{"STAGE_PROBE_END", c.end}, {"MIREL2_STAGE_DIR", tmp.str() + "/stage"}}});
    EXPECT_EQ(r.status, c.status) << c.end << ": " << r.err;
    EXPECT_NE(r.err.find("staged 2"), std::string::npos) << c.end << ": " << r.err;
    EXPECT_TRUE(files_in(tmp.path() / "stage").empty()) << c.end;
  }
}

// A host that stages one copy in `stage` (a forked copy of this process), then waits to be killed. Gives its id
// and the copy's path.
std::pair<pid_t, fs::path> staging_host(const fs::path& stage) {
  int ready[2];
  if (::pipe(ready) != 0) return {-1, {}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::setenv("MIREL2_STAGE_DIR", stage.c_str(), 1);
    host_state().staged.clear();
    const std::string p = stage_tflite("none", "combined_litert.tflite", std::string(100000, 'M'));
    (void)!::write(ready[1], p.data(), p.size());
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string path;
  char buf[4096];
  for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<std::size_t>(n));
  ::close(ready[0]);
  return {pid, path};
}

void end_host(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The inode number of `p` as a mark writes it (20 digits).
std::string inode_text(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  char text[21];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(st.st_ino));
  return text;
}

// A host killed before its clean-up leaves its copies behind; the next host that stages in that directory
// removes them once no live host holds their folder's lock, and touches nothing it did not make: a live
// host's folder, look-alikes (an unmarked folder of that name, a mark with other words, a mark that is a
// symbolic or a hard link, one in a folder of another user), other files, a copy of a dead host's folder with
// the user's notes in it, and a file the user put into a dead host's folder (which stays, with that folder).
TEST(StagingProcess, TheNextHostRemovesWhatAKilledOneLeftAndNothingElse) {
  TempDir tmp;
  const fs::path stage = tmp.path() / "stage";
  fs::create_directories(stage);
  const auto [dead, dead_copy] = staging_host(stage);
  auto [live, live_copy] = staging_host(stage);
  const auto [used, used_copy] = staging_host(stage);
  // The live host is ended however the test ends.
  const std::unique_ptr<pid_t, void (*)(pid_t*)> ends_live(&live, [](pid_t* pid) {
    if (*pid > 0) end_host(*pid);
  });
  end_host(dead);
  end_host(used);
  ASSERT_TRUE(fs::exists(dead_copy) && fs::exists(live_copy) && fs::exists(used_copy));
  // The user keeps a copy of a dead host's folder with notes in it, and puts a file into another one.
  const fs::path copied = stage / (dead_copy.parent_path().filename().string() + "-copy");
  ASSERT_EQ(std::system(("cp -a '" + dead_copy.parent_path().string() + "' '" + copied.string() + "'").c_str()), 0);
  std::ofstream(copied / "notes.txt") << "the user's notes";
  std::ofstream(used_copy.parent_path() / "notes.txt") << "the user's notes";
  const fs::path dead_folder = dead_copy.parent_path(), live_folder = live_copy.parent_path();
  std::string mark_name;
  for (const auto& e : fs::directory_iterator(dead_folder)) {
    if (e.path() != dead_copy) mark_name = e.path().filename().string();
  }
  ASSERT_FALSE(mark_name.empty());
  const std::string mark_text = slurp((dead_folder / mark_name).string());
  const std::string prefix = dead_folder.filename().string().substr(0, dead_folder.filename().string().size() - 6);

  const auto look_alike = [&](const std::string& name, const std::string& mark) {
    const fs::path folder = stage / (prefix + name);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(folder / ("tmp" + name + "_combined_litert.tflite")) << "not ours";
    if (!mark.empty()) std::ofstream(folder / mark_name) << mark;
    return folder;
  };
  std::vector<fs::path> kept = {look_alike("nomark", ""), look_alike("words", "something else\n")};
  const fs::path linked = look_alike("linked", "");
  std::ofstream(tmp.path() / "elsewhere") << mark_text;
  fs::create_symlink(tmp.path() / "elsewhere", linked / mark_name);
  kept.push_back(linked);
  // A mark that names its own folder, but is a hard link to a file of the user's.
  const fs::path hard = look_alike("hard", "");
  std::string tied = mark_text;
  const std::string dead_ino = inode_text(dead_folder);
  EXPECT_NE(tied.find(dead_ino), std::string::npos) << "a mark holds its folder's inode number";
  if (tied.find(dead_ino) != std::string::npos) tied.replace(tied.find(dead_ino), dead_ino.size(), inode_text(hard));
  std::ofstream(tmp.path() / "users-file") << tied;
  fs::create_hard_link(tmp.path() / "users-file", hard / mark_name);
  kept.push_back(hard);
  if (::geteuid() == 0) {
    const fs::path foreign = look_alike("foreign", mark_text);
    EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }
  std::ofstream(stage / (prefix + "file")) << mark_text;
  std::ofstream(stage / "tmpabcdef_combined_litert.tflite") << "an older host's copy, unmarked";
  kept.push_back(stage / (prefix + "file"));
  kept.push_back(stage / "tmpabcdef_combined_litert.tflite");
  for (const auto& e : fs::recursive_directory_iterator(copied)) kept.push_back(e.path());
  kept.push_back(used_copy.parent_path() / "notes.txt");
  kept.push_back(live_copy);

  const std::string probe = std::string(VELMORA_BIN_DIR) + "/stage_probe";
  const std::string bundle = testing::BundleFixture{{"m/combined_litert.tflite", "MODEL"}, {"identity.tflite", "ID"}}
                                 .write_zip(tmp.path() / "bundle.zip");
  const auto next_host = [&] {
    const auto r = testing::run_process({probe, bundle}, "", {{{"MIREL2_STAGE_DIR", stage.string()}}});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  next_host();
  EXPECT_FALSE(fs::exists(dead_folder));
  EXPECT_FALSE(fs::exists(used_copy));  // the host's copy went, the user's file stayed, and the folder with it
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(slurp((copied / "notes.txt").string()), "the user's notes");
  EXPECT_EQ(slurp(live_copy.string()), std::string(100000, 'M'));
  end_host(live);
  live = -1;
  next_host();
  EXPECT_FALSE(fs::exists(live_folder));
  kept.pop_back();
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  std::set<fs::path> tops;  // the look-alikes alone, the folder the user put a file into, and the copy
  for (const fs::path& p : kept) tops.insert(stage / p.lexically_relative(stage).begin()->string());
  EXPECT_EQ(files_in(stage).size(), tops.size());
}

}  // namespace
}  // namespace velmora::ostrand
