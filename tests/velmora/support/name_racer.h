#pragma once
// Another process moving names in a video's folder while the video is written: a thread that exchanges the
// target's name with a file, a symbolic link or a folder over and over; that exchanges every name shaped as
// a writer's (its private folder) with a decoy, or with files and folders of the user's named as a writer
// would name them, as soon as it sees one; or that moves what is inside a private folder out of it. And the
// tally of what each write left: files lost, a user's file under a writer's name, a success without the
// video at the target, a failure that does not say where the video is.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::testing {

enum class Racer {
  target_and_file,
  target_and_link,
  target_and_folder,
  temporary_and_decoy,
  names_taken,     // the writer's names exchanged with the user's files and folders named as the writer's
  folder_emptied,  // what is in a private folder moved out into the shared folder ("taken-N")
  empty_folder     // every new name exchanged with an empty 0700 folder of the user's: aimed at the rmdir
};

inline const char* racer_name(Racer r) {
  switch (r) {
    case Racer::target_and_file:
      return "the target exchanged with a file";
    case Racer::target_and_link:
      return "the target exchanged with a link";
    case Racer::target_and_folder:
      return "the target exchanged with a folder";
    case Racer::temporary_and_decoy:
      return "a temporary's name exchanged with a decoy";
    case Racer::names_taken:
      return "names predicted and taken";
    case Racer::folder_emptied:
      return "the private folder's content moved away";
    case Racer::empty_folder:
      return "a temporary's name exchanged with an empty folder";
  }
  return "?";
}

// How many rounds a racer test runs: `quick` by default, `full` when VELMORA_FULL_RACERS is set.
inline int racer_rounds(int quick, int full) { return std::getenv("VELMORA_FULL_RACERS") ? full : quick; }

// Whether to run the racer `r`: all of them, or only the one VELMORA_RACER names by its number.
inline bool racer_chosen(Racer r) {
  const char* only = std::getenv("VELMORA_RACER");
  return !only || std::atoi(only) == static_cast<int>(r);
}

// Named as a writer names its temporaries and its private folders.
inline bool temporary_named(const std::string& name) {
  return name.size() > 6 && name[0] == '.' && name.ends_with(".part");
}

// One round's folder: talk.mp4 (the user's video, the target), other (a file, a link or a folder with a file
// in it), decoy.mp4, the folder decoys/ (with a file in it) and the empty 0700 folder empty/, all the user's.
struct RaceScene {
  TempDir dir;
  std::string talk = dir.write("talk.mp4", "the user's video");
  std::string other = (dir.path() / "other").string();
  std::string decoy = dir.write("decoy.mp4", "a decoy");
  std::string decoys = (std::filesystem::path(dir.write("decoys/inside", "in a decoy folder"))).parent_path().string();
  std::string empty = (dir.path() / "empty").string();
  std::set<ino_t> users;  // every file of the user's, by inode
  std::map<ino_t, std::string> original;  // and where each was
  std::set<ino_t> empty_folders;          // the user's empty folders among them
  std::set<ino_t> passing;  // the regular files that pass through the target's name, one of which a write replaces

  // For names_taken: files and folders of the user's named as a writer names its own, now and before.
  std::vector<std::string> predicted;

  explicit RaceScene(Racer r) {
    std::filesystem::create_directory(empty);
    ::chmod(empty.c_str(), 0700);
    if (r == Racer::names_taken) {
      const std::string pid = std::to_string(::getpid() + 1);
      predicted = {dir.write(".talk.mp4." + pid + ".0.part", "a predicted name"),
                   dir.write(".talk.mp4.0123456789abcdef.part/video", "a video of the user's"),
                   (dir.path() / (".talk.mp4." + pid + ".1.part")).string()};
      dir.write(".talk.mp4.0123456789abcdef.part/.velmora-private-folder", "velmora private folder 1 2 3\ntarget t");
      predicted[1] = std::filesystem::path(predicted[1]).parent_path().string();
      std::filesystem::create_directory(predicted[2]);
      ::chmod(predicted[1].c_str(), 0700);
      ::chmod(predicted[2].c_str(), 0700);
    }
    if (r == Racer::target_and_link) {
      std::filesystem::create_symlink("linked.mp4", other);  // followed, it is a new file
    } else if (r == Racer::target_and_folder) {
      dir.write("other/inside", "in the other folder");
    } else {
      dir.write("other", "another file");
    }
    original = inodes();
    for (const auto& [ino, name] : original) {
      users.insert(ino);
      const std::filesystem::path p = dir.path() / name;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(p)) && std::filesystem::is_empty(p)) {
        empty_folders.insert(ino);
      }
    }
    for (const std::string& name : {talk, other}) {
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) passing.insert(st.st_ino);
    }
  }

  // Every name under the folder by inode, never a link followed.
  std::map<ino_t, std::string> inodes() const {
    std::map<ino_t, std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0) found[st.st_ino] = e.path().lexically_relative(dir.path()).string();
    }
    return found;
  }
};

// Exchanges names in a scene's folder until it is destroyed.
class NameRacer {
 public:
  NameRacer(const RaceScene& s, Racer r)
      : thread_([this, &s, r] {
          while (racing_) {
            if (r != Racer::temporary_and_decoy && r != Racer::names_taken && r != Racer::folder_emptied &&
                r != Racer::empty_folder) {
              ::renameat2(AT_FDCWD, s.talk.c_str(), AT_FDCWD, s.other.c_str(), RENAME_EXCHANGE);
              continue;
            }
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(s.dir.path(), ec)) {
              const std::string name = e.path().filename().string();
              if (!temporary_named(name)) continue;
              if (r == Racer::folder_emptied) {
                for (const auto& in : std::filesystem::directory_iterator(e.path(), ec)) {
                  const std::string to = (s.dir.path() / ("taken-" + std::to_string(moves_++))).string();
                  ::renameat2(AT_FDCWD, in.path().c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
                }
                continue;
              }
              if (r == Racer::names_taken) {
                bool theirs = false;
                for (const std::string& p : s.predicted) theirs = theirs || e.path() == p;
                if (theirs) continue;
              }
              const std::string& with = r == Racer::names_taken    ? s.predicted[moves_++ % s.predicted.size()]
                                        : r == Racer::empty_folder ? s.empty
                                        : (moves_++ % 2)           ? s.decoy
                                                                   : s.decoys;
              ::renameat2(AT_FDCWD, e.path().c_str(), AT_FDCWD, with.c_str(), RENAME_EXCHANGE);
            }
          }
        }) {}
  ~NameRacer() {
    racing_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> racing_{true};
  unsigned moves_ = 0;
  std::thread thread_;
};

// What the rounds of one racer left.
struct RaceTally {
  int rounds = 0, succeeded = 0, failed = 0;
  int lost = 0;  // a user's file gone that was not at the target's name (a second one, or any after a failure)
  int under_temporary = 0;   // a user's file under a temporary's name
  int without_video = 0;     // a success without the video at the target (or where the racer moves it)
  // An empty folder of the user's exchanged onto a private folder's name in the instant between its last look
  // and its rmdir, and removed with it: not promised (the kernel has no rmdir of a folder known by inode).
  int empty_folder_lost = 0;
  int unsaid = 0;            // a failure that does not say where the video is (when its inode is known)
  int failed_at_target = 0;  // a failure while the target's name holds the video (at the end of the round)
  std::string first_fault;

  // Adds a round that ended (`ok`: the write succeeded; `video`: its inode, 0 when not known; `detail`: the
  // failure's).
  void add(const RaceScene& s, Racer r, bool ok, ino_t video, const std::string& detail) {
    ++rounds;
    ok ? ++succeeded : ++failed;
    std::map<ino_t, std::string> now = s.inodes();
    std::erase_if(now, [](const auto& e) { return e.second == "second.mp4"; });  // a later write's video
    const auto fault = [&](int& count, const std::string& what) {
      ++count;
      if (!first_fault.empty()) return;
      first_fault = what + " (round " + std::to_string(rounds) + "): " + detail + "; left:";
      for (const auto& [ino, name] : now) first_fault += " " + name + (s.users.count(ino) ? "" : " (not the user's)");
    };
    int replaced = 0;
    for (const ino_t ino : s.users) {
      const auto at = now.find(ino);
      if (at == now.end()) {
        if (s.empty_folders.count(ino)) {
          ++empty_folder_lost;  // the one thing not promised: see the contract of the private folder
        } else if (!ok || !s.passing.count(ino) || ++replaced > 1) {
          fault(lost, "a user's file was removed: " + s.original.at(ino));
        }
        continue;
      }
      // Under a writer's name, unless it is in a private folder left to the user that the failure names.
      const std::string top = at->second.substr(0, at->second.find('/'));
      const std::size_t second = at->second.find('/', top.size() + 1);
      const std::string in_folder = at->second.substr(0, second);  // the name in that folder
      const bool named = !ok && (top != at->second ? detail.find("/" + in_folder + "'") != std::string::npos
                                                   : detail.find("'" + top + "' holds") != std::string::npos);
      bool users_name = false;  // the racer may move the user's files among their own names
      for (const auto& [i, was] : s.original) users_name = users_name || was == top;
      // A private folder's name, or the fresh one ("." and 16 hex digits) it takes to be removed.
      const bool writers = temporary_named(top) || (top.size() == 17 && top[0] == '.');
      if (writers && !named && !users_name) {
        fault(under_temporary, "a user's file is under " + at->second);
      }
    }
    if (!ok) {
      // Where the video is, named in the failure, or that it was not kept (the racer may move it on since).
      const auto at = now.find(video);
      if (video && at != now.end() && detail.find("the video is '") == std::string::npos) {
        fault(unsaid, "a failure that does not say where the video is");
      }
      if (video && at != now.end() && at->second == "talk.mp4") ++failed_at_target;
    }
    if (ok && !video) {
      // Any new file at the target's name, or where the racer may have moved it.
      for (const char* name : {"talk.mp4", "other", "linked.mp4"}) {
        for (const auto& [ino, at] : now) video = !video && at == name && !s.users.count(ino) ? ino : video;
      }
    }
    if (ok) {
      const auto at = now.find(video);
      // Where the racer may have moved it since, or where the link it put at the target led.
      const bool placed = at != now.end() && (at->second == "talk.mp4" ||
                                              (r != Racer::temporary_and_decoy && r != Racer::empty_folder &&
                                               at->second == "other") ||
                                              (r == Racer::target_and_link && at->second == "linked.mp4"));
      if (!placed) fault(without_video, "success without the video at the target");
    }
  }
  void print(const char* road, Racer r) const {
    std::printf("%s, %s: %d rounds, %d succeeded, %d failed; lost %d, under a writer's name %d, success "
                "without the video %d, failures not saying where the video is %d, failures with the video at the "
                "target %d, empty folders taken at a removal's instant %d\n",
                road, racer_name(r), rounds, succeeded, failed, lost, under_temporary, without_video, unsaid,
                failed_at_target, empty_folder_lost);
    if (!first_fault.empty()) std::printf("  the first: %s\n", first_fault.c_str());
  }
  // Prints the tally and fails the test on any fault.
  void expect_no_fault(const char* road, Racer r) const {
    print(road, r);
    EXPECT_EQ(lost, 0) << first_fault;
    EXPECT_EQ(under_temporary, 0) << first_fault;
    if (r == Racer::folder_emptied) return;  // inside the private folder: promised nothing but the above
    EXPECT_EQ(without_video, 0) << first_fault;
    EXPECT_EQ(unsaid, 0) << first_fault;
  }
};

}  // namespace velmora::testing
