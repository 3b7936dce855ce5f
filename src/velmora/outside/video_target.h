#pragma once
// The file a video is written to, safely: the video is written inside a private folder of the write's own,
// made beside its target, and takes the target's place only when it is complete.
//
// Nothing half-written, nothing left: the write first makes its private folder (private_folder.h says how it
// is made, known and swept; when it cannot be made the write fails before anything renders). Where the file
// system allows it (O_TMPFILE) the video is a file without a name in that folder, held by its descriptor
// alone, so that a killed or crashed render leaves only the empty folder; elsewhere it is the file "video"
// in it. Either is readable by its owner only, inside a folder that only its owner enters, until the commit.
// Any failure, a cancelled render included, removes the video and leaves an existing target as it was; a stop
// counts up to the exchange with the target's name (it is looked at just before it), and once the video is
// renamed (and found at the target) the write has succeeded. A killed writer's folder goes with the next
// write into the same folder, when its mark says it is a writer's and no writer holds its lock.
//
// The commit exchanges the video in the private folder with the target, so that what comes out of the target
// lands in the private folder, where it is compared with the file that was checked and removed only when it
// is that file. Anything else that comes out goes back, and the video with it; a file that cannot be put back
// stays in the private folder, which is then left to the user and named in the failure. The commit succeeds
// only when the target's name holds the video after the rename. A failure says where the video and each file
// that moved are. The only names the writer gives in the target's folder are its private folder's and, at the
// commit, the target's.
//
// What the target may be: a new file or an existing regular file. A symbolic link is followed to the end of
// its chain (a relative link from its own folder): that file gets the video, written beside it, and the link
// stays. The writer walks the target's path itself, name by name, and follows every link on it (the folders on
// the way and the names inside a link's text too) only as the kernel's rule for sticky folders that everyone
// may write to allows, whatever the machine's setting: another user's link in such a folder, unless the
// folder's owner owns it, is refused before anything is made. A relative target is taken from the working folder of the moment the output is made, whatever
// changes the working folder later. The target is followed and checked again just before the rename, so a
// link made meanwhile stays too and where it points now gets the video (or the refusal). A free name is taken
// only while it is free (a file system without exchange and no-replace renames gets a plain rename, and a
// window of microseconds in which a file put there would be replaced). A file replaced passes its permission
// bits on to the video just before the exchange; a new name gets the bits a new file gets there.
//
// An MP4 is finished by seeking back into it, so an existing FIFO, device or socket is refused, never
// replaced, and so is a folder. Nor does the video ever replace a file the render reads: the audio file and
// the avatar's own file (the same file by device and inode, whatever the names) are refused before anything
// renders; so is any name inside a folder avatar, new or existing (found by the device and inode of the
// folder and of its parents, so any spelling of either path, and any file that a name inside it leads to).
// Each is known by what its path names and by what it was when the render started (the avatar: when it was
// opened), so moving it during the render and pointing the target at it is refused too.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace velmora {
class HeldFile;
}

namespace velmora::detail {

// The message of every fault of a video's output (its file, and the encoding written into it); the detail
// says which.
inline constexpr const char* WRITE_FAILED = "could not write that video";

// Throws Failed WRITE_FAILED with `cause` as its detail.
[[noreturn]] void write_failed(const std::string& cause);

// A file that a video must never replace, and what it is to the render (for the error). It is kept both as
// what its path names at each check and as what it was when the render started (or the avatar was opened),
// wherever that has been moved since.
struct KeptFile {
  std::string path;
  std::string role;  // "the audio file of this render"
  // What `path` was at the start; when not given, the target takes it from `path` when it is made (or the file
  // is kept).
  std::shared_ptr<const HeldFile> held = {};
};

// The steps of VideoTarget::commit that a test may act at.
enum class CommitStep {
  synced,         // the file is complete and on disk
  before_rename,  // the target has been followed and checked (again at every look)
  before_exchange,  // the video has its name in the private folder, just before it is exchanged with the target
  exchanged,      // an existing target was just swapped with the video, and what came out is not looked at yet
};

// How a VideoTarget makes its video: the best the folder allows (any), or, for tests of the roads a file system
// or a kernel may leave, an unnamed file linked through /proc/self/fd (as where linkat's AT_EMPTY_PATH needs a
// capability), or a named file in the private folder (as where O_TMPFILE is refused).
enum class TemporaryRoad { any, unnamed_through_proc, named };
// For tests only: every VideoTarget made after the call takes `road`.
void force_temporary_road(TemporaryRoad road);

// The target of one video and its private folder. Faults throw Failed WRITE_FAILED with the cause as detail,
// which names the target as given; the target is spent then (destroy it, which removes the video and the
// private folder). Not thread-safe.
class VideoTarget {
 public:
  // Makes the private folder beside `target` (beside the end of its link chain), removes dead writers'
  // folders there, and makes the video in it. Fails when `target` may not be replaced (see the top of this
  // header; `keep` lists the files it must not be) or its folder cannot take the private folder.
  explicit VideoTarget(const std::string& target, std::vector<KeptFile> keep = {});
  // Removes the video unless commit() has put it in place, and the private folder.
  ~VideoTarget();
  VideoTarget(const VideoTarget&) = delete;
  VideoTarget& operator=(const VideoTarget&) = delete;

  // The video, open for reading, writing and seeking; it stays this target's, open until commit() has put it
  // in place.
  int fd() const;
  // How errors name the file: the target as given, and the end of its link chain when that differs.
  const std::string& shown() const;
  // The video's path in the private folder; empty when it has no name.
  const std::string& temp_path() const;

  // Fails now when the target is `file` too, and keeps it for the check before the rename (for files met
  // while the video is written, such as the audio files of a stream).
  void keep(KeptFile file);

  // Syncs the video and renames it onto the target, following and checking the target once more first.
  //
  // A stop asked on `stop` up to the rename (it is looked at after the sync, after the check and just before
  // the exchange) throws Cancelled: the target stays as it was and the video goes. Once the video is renamed,
  // the commit has succeeded, whatever the stop says.
  //
  // What the names hold is compared with the open file around every use (see the top of this header): when
  // another program has moved names so that the video cannot be put in place, the failure says what the
  // target's name holds, where the video is and under which name a file that could not be put back is.
  // `step` (for tests) is called at each CommitStep.
  void commit(std::stop_token stop = {}, const std::function<void(CommitStep)>& step = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::detail
