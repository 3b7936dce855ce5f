#pragma once
// Model file staging: every chosen model member gets a path on disk. A member of a directory bundle is its own
// file; any other member is written to a new temporary file, listed in host_state().staged until the interpreter
// chain has loaded it (release_staged) or the process ends (drop_staged).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ostrand {

// The directory named by MIREL2_STAGE_DIR (blanks trimmed), made with its parents when missing; nothing when the
// variable is unset or blank, or when the directory cannot be made (then one "unusable" line is logged and the
// system's temporary directory is used). Read afresh on every call.
std::optional<std::string> stage_dir();

// The path the interpreter is to open for member `nm` of `bundle`: bundle/nm itself when the bundle is a
// directory holding that regular file (nothing written, nothing listed); otherwise a new file in this host's
// private folder in stage_dir() (or the system's temporary directory), whose name ends in "_" and the base name
// of `nm`, holding `data`, and listed once it is written and closed. Where the file system allows it the file
// has no name until it is whole. A failed write or close deletes the partial file and throws std::system_error;
// so does a file (or the folder) that cannot be created. While it is written, the file is known to
// drop_staged_for_signal.
//
// The private folder (common/marked_folder.h) is made 0700 under an unguessable name, locked (flock) by this
// host while it exists, and carries a mark tied to it that records each copy this host made in it; it goes
// once no listed copy is in it. The first staging in a directory sweeps the folders of hosts killed before
// their clean-up (their marks tied to them, their locks free): only the copies a mark records go, each known
// by its inode and birth time, and the folder only when nothing else is in it. Everything else stays: another
// program's files, a file put into a dead host's folder (and that folder), a copy of such a folder, a folder
// whose mark is a link, another user's folder, a live host's.
std::string stage_tflite(const std::string& bundle, std::string_view nm, std::string_view data);

// Deletes every path of `paths` that is listed in host_state().staged (exact text match), each at most once,
// when it still names the copy this host made there. A path whose deletion fails stays listed, so that the
// exit hook tries again.
void release_staged(std::vector<std::string> paths);

// The exit hook: deletes every listed file, last staged first, ignoring deletion errors; empties the list.
void drop_staged();

// The clean-up for an end by a stop signal (install_stop_signals), on the signal watcher's thread: deletes
// every listed file and the one being written right now. It takes the lock that orders it with staging and
// keeps it, as the process ends right after: nothing is staged behind it.
void drop_staged_for_signal();

}  // namespace velmora::ostrand
