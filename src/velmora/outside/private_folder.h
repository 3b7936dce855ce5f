#pragma once
// The private folder of one video write: a folder the writer makes beside the video's target and holds open,
// where everything it makes during the render lives (the video's unnamed or named temporary, and what comes
// out of the target at the commit's exchange), and the sweep that removes the folders of writers that were
// killed. This is the whole of what the writer knows as its own in a folder that other programs share; its
// safety argument is here.
//
// Contract.
//
// 1. Made, or nothing renders. The folder is made with mkdir, mode 0700, under the name
//    "." + target name + "." + 16 random hex digits + ".part" (the target's name cut to fit the file system's
//    limit). The random part comes from the kernel's random source: no other program can make or take the
//    name before it exists. When the folder cannot be made (ENOSPC, EDQUOT, EMLINK, EACCES, EROFS, ...) the
//    write fails before anything renders, and nothing was named in the shared folder.
//
// 2. Known by its descriptor from the moment it is made. Between mkdir and open another program that lists the
//    shared folder could move something of its own onto the new name. The open is trusted only when the kernel
//    reported no move of that name meanwhile (an inotify watch on the shared folder, set before the mkdir and
//    read after a no-op rename that waits for every rename in the folder to have been reported) and what was
//    opened is an empty folder of this user's with no bits for others. Without inotify (a file system or a
//    kernel without it, no instance left) the birth time must also be no earlier than the mkdir, where the
//    file system reports one. When the kernel dropped reports (the queue overflowed: other programs changed
//    many names in the folder), nothing is known and nothing is wrong: a new watch is set and the name is
//    looked at afresh, trusted as without inotify. When the name moved, the folder made is followed through
//    the exchanges the kernel reported (a pair of moves A to B and B to A) and goes back under its name by one
//    more exchange, after which it is opened and looked at again; a rename onto it, a removal, a move out of
//    the folder or a lost report loses it, and so do 16 moves in a row. The write then fails before anything
//    renders, saying where both names are, and moves nothing more: what the other program put under the
//    writer's name stays there, and the empty folder made stays under the name that program gave it. (A
//    program that mimics an exchange by two renames, each replacing an empty folder, could mislead the
//    following; what is put back is still trusted only when it is empty, this user's and 0700.) From then on
//    the folder is its descriptor and its device and inode: every use is relative to the descriptor, and its
//    name in the shared folder is looked up by device and inode whenever it is needed.
//
// 3. Marked as a writer's (common/marked_folder.h). Once it is known, the folder is locked (flock, held until
//    it is removed; a lock that is busy for an instant, another writer's sweep looking at it, is waited for)
//    and the mark is made inside it, whole or not at all: a file MARK whose first line holds the folder's own
//    inode number, then the records of the video and of the file the commit is about to replace (each its
//    inode number and birth time), and the target's name. A folder of the user's carries no such file by
//    accident: it would have to hold that folder's own inode number, and be its own regular file with one
//    link. A copy of a writer's folder has another inode, so it is no writer's either. An unnamed video is
//    recorded only where its birth time is known (its inode number is freed when a killed writer's unnamed
//    video goes, and the next file made may get it); elsewhere it is recorded once it has its name in the
//    folder, which it keeps until it is removed.
//
// 4. The sweep (before each write, in the target's folder) takes a folder only when its mark says it is a
//    writer's, and when its lock is free (no live writer holds it, on this machine or another). Names shaped
//    as this writer's only narrow what is opened; what is taken is known by its mark. Inside, it removes only
//    the recorded video, the recorded replaced file when the target's name holds the recorded video (the
//    commit got that far), each by its inode number and birth time, and then its mark; anything else found
//    there stays where it is, and so does the folder then. Nothing found in a dead writer's folder is ever
//    renamed into the shared folder.
//
// 5. What the writer does with names. It unlinks only inside its own folder, a file it knows there by device
//    and inode. In the shared folder it gives only these names: its folder's (at mkdir, back under it by an
//    exchange with the name that holds it now, found by device and inode, and a fresh unguessable one of no
//    writer's shape, "." and 16 hex digits, just before its removal) and, at the commit, the target's. The
//    one removal by a name in the shared folder is the rmdir of an empty private folder (its own at the end, a
//    dead writer's in the sweep), under that fresh name, just after one look sees that the name holds that
//    folder by device and inode; rmdir removes no file and no folder that holds anything. When that look finds
//    the folder moved, it goes back under that fresh name, marked again, for a later sweep
//    (common/marked_folder.h).
//    What remains beyond these promises: an empty folder moved onto that fresh name in the instant between
//    that look and the rmdir (only a process that lists the folder and moves an empty folder of its own onto
//    a name it sees appear there, and so one that could remove that folder itself, can bring it there); what
//    a process moves onto the writer's name while the folder is made (2); and anything done by a process that
//    goes into the 0700 folder itself (one of the same user, or root).
//
// 6. When something of the user's is left in the folder (a commit that could not put a file back), the mark
//    goes and the folder is left to the user, named in the failure: no sweep takes it then.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/marked_folder.h"

namespace velmora::detail {

// The steps of a private folder's life at which a test may act.
enum class FolderStep {
  watching,  // before the watch on the shared folder is set: an error number returned leaves it unset
  making,    // before the mkdir: an error number returned makes the mkdir fail with it
  made,      // just after the mkdir, before the folder is opened
  locking,   // before each try of the lock: an error number returned makes that try find the lock busy
  removing,  // before the folder is looked for under its name to be removed
};
// For tests only: `hook` is called at each FolderStep with the shared folder and the private folder's name;
// what it returns is an error number for the step (0: none). An empty function removes the hook.
void set_folder_hook(std::function<int(FolderStep, int shared, const std::string& name)> hook);

class PrivateFolder {
 public:
  // The names the writer gives inside its folder.
  static constexpr const char* MARK = ".velmora-private-folder";
  static constexpr const char* VIDEO = "video";

  // Makes, opens, locks and marks a private folder in the open folder `shared` for the target's name
  // `target`. Nothing when it cannot, and `why` says what went wrong (and where anything moved is).
  static std::optional<PrivateFolder> make(int shared, const std::string& target, std::string& why);

  PrivateFolder(PrivateFolder&&) = default;
  PrivateFolder& operator=(PrivateFolder&&) = default;
  // Removes the folder when nothing but its own files is in it (see remove()).
  ~PrivateFolder() {
    try {
      remove();
    } catch (...) {  // out of memory: the folder stays, for a later sweep
    }
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Records in the mark what tells the video, and the file the commit is about to replace, from any later file
  // (marked_folder.h: the video is recorded once it is VIDEO here, or earlier where its birth time is known).
  void record_video(const FileId& id) { record(false, id); }
  void record_replaced(const FileId& id) { record(true, id); }

  // The name that holds this folder in the shared folder now, after putting it back under its own name by an
  // exchange when another program moved it; nothing when it is found under no name there.
  std::optional<std::string> back_under_its_name() const;

  // Leaves the folder and what is in it to the user: the mark goes, so that no sweep takes it.
  void leave_to_user();

  // Removes the writer's mark and the folder when nothing else is in it (what the writer made inside is gone
  // by then), back under its name first; otherwise leaves it where it is (marked, when another program moved
  // it while it was removed: see remove_marked_folder).
  void remove();

 private:
  void record(bool replaced, const FileId& id);

  PrivateFolder() = default;
  Fd shared_;  // O_PATH
  std::string name_;
  std::string target_;
  Fd fd_;
  Fd mark_;
  struct stat st_ {};
};

// Removes from the open folder `shared` the private folders of writers that were killed (see 4 above).
void sweep_dead_folders(int shared);

// The longest name the folder takes.
std::size_t name_limit(int folder);

}  // namespace velmora::detail
