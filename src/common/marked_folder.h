#pragma once
// A folder of a program's own among other programs' files, and the sweep of those its owners left behind when
// they were killed. The video writer's private folder (velmora/outside/private_folder.h) and the render host's
// staging folder (mirel2/ostrand/staging.cpp) are both one: a folder made 0700 under an unguessable name, held
// by its descriptor, locked (flock on the folder) while its owner lives, and marked inside by a file whose first
// line holds that folder's own inode number, followed by what the owner made there.
//
// What is known as an owner's: a mark is taken only when it is a regular file of this user's with one link (a
// hard link to some other file is not a mark) whose first line is the kind's words and the inode number of the
// folder it is in (what no folder of the user's holds by accident, and what a copy of such a folder does not
// have). A file inside is taken for the owner's only by what the mark recorded of it: its inode number and,
// where the file system keeps one, its birth time, so that a file made on the number of a file that is gone is
// never taken for it. Where the file system keeps no birth time a file is recorded only once it has a name,
// which it keeps until it is removed.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace velmora {

// What tells a file from a later one made on the same inode number.
struct FileId {
  std::uint64_t ino = 0;
  std::uint64_t born = 0;  // birth time in nanoseconds since the epoch; 0 where the file system keeps none

  bool operator==(const FileId&) const = default;
  // As the mark holds it: two numbers of 20 digits, always FileId::TEXT_SIZE bytes.
  std::string text() const;
  static std::optional<FileId> parse(std::string_view text);
  static constexpr std::size_t TEXT_SIZE = 41;
};

// The id of the open file `fd`, or of `name` in the open folder `folder` (never a link followed).
std::optional<FileId> file_id(int fd);
std::optional<FileId> file_id_at(int folder, const std::string& name);

// Whether the file system of the open file `fd` keeps each file's owner and mode. FAT, exFAT, NTFS, SMB and FUSE
// mounts (a USB stick, a share, a folder seen through a FUSE program) may show every file with the owner and
// mode their mount gives it: there, neither says who made a file, and neither is asked below.
bool keeps_owner_and_mode(int fd);

// Whether `st`, a file on the file system of the open file `on`, is this user's (private_to_user: with no bits
// for group or others too), as far as that file system keeps owners and modes.
bool of_this_user(const struct stat& st, int on);
bool private_to_user(const struct stat& st, int on);

// Whether the open folder `fd`, just made by mkdir, is that folder and not what another program moved onto its
// name since: an empty folder private to this user and, unless `watched` (a watch saw its name from the mkdir
// on), born no earlier than `made_after` where the file system keeps birth times (a second of slack for coarse
// times).
bool fresh_folder(int fd, const struct timespec& made_after, bool watched);

// Whether `name` in the open folder `folder` is the regular file `id` (a recorded id of 0 is no file).
bool is_file(int folder, const std::string& name, const FileId& id);

// Gives the unnamed file `fd` (O_TMPFILE) the name `name` in the open folder `folder`; a name that is taken
// stays as it is (EEXIST). Through /proc/self/fd where linkat's AT_EMPTY_PATH needs a capability (before Linux
// 6.10), or always when `through_proc`. Returns 0 or the errno.
int link_unnamed(int fd, int folder, const char* name, bool through_proc = false);

// Makes the mark `mark_name` in the open folder `folder` (the caller holds its lock): `head`, a blank and the
// folder's own inode number on the first line, then `body`. The mark appears whole or not at all where the file
// system has unnamed files. Returns the mark opened for writing (the owner's records, added at its end or
// rewritten in place), or an invalid Fd with errno set.
Fd make_mark(int folder, const char* mark_name, std::string_view head, std::string_view body);

// Where a mark's body starts: what the offset of a record rewritten in place counts from.
std::size_t mark_body_at(std::string_view head);

// The body of the mark `mark_name` of `head` in the open folder `folder`; nothing when the folder carries no such
// mark tied to it (see the top of this file).
std::optional<std::string> read_mark(int folder, const char* mark_name, std::string_view head);

// The kind of a marked folder, for the sweep.
struct FolderKind {
  const char* mark_name;
  std::string_view head;
  // Whether a name is shaped as such a folder's: only narrows what is opened; what is taken is known by its mark.
  std::function<bool(std::string_view)> named_like;
};

// Whether `name` is shaped as the fresh name a folder takes to be removed ("." and 16 hex digits).
bool fresh_named(std::string_view name);

// Removes from the open folder `shared` the folders of `kind` (named as its own or as fresh_named) whose owners
// are gone: a folder of this user's with
// no bits for others, carrying a mark of `kind` tied to it, whose lock is free. With the lock held, `clear` gets
// the folder and the mark's body and removes what the mark recorded (and nothing else); when nothing but the mark
// is left then, the folder goes (remove_marked_folder), else it stays as it is.
void sweep_dead_folders(int shared, const FolderKind& kind,
                        const std::function<void(int folder, const std::string& body)>& clear);

// The name in the open folder `shared` that holds the folder `st` now, after putting it back under `name` when
// another program moved it: by an exchange with what holds `name` then (both names are the same two names as
// before, and the only one given is `name`), or by a rename when `name` is free. Nothing when it is under no
// name there.
std::optional<std::string> back_under(int shared, const std::string& name, const struct stat& st);

// Removes the folder `st` of `kind` (open as `fd`, and locked by the caller) named `name` in the open folder
// `shared`, when nothing but its mark is in it: the mark goes, the folder is renamed to a fresh unguessable name
// of no owner's shape ("." and 16 random hex digits), and it is removed by rmdir just after one look sees that
// this name holds it. rmdir takes nothing that holds anything; what remains is an empty folder that a process
// moves onto that fresh name in the instant between the look and the rmdir, having found it by listing the
// folder. When the look finds the folder moved, another process is at work on these names: the folder goes
// back under the fresh name (and what that process put there goes back where it had moved the folder), is
// marked again as it was, and stays for a later sweep, which looks at fresh names too. Returns whether the
// folder is gone.
bool remove_marked_folder(int shared, const std::string& name, int fd, const struct stat& st, const FolderKind& kind);

// 16 hex digits from the kernel's random source; nothing when it gives none.
std::optional<std::string> random_hex();

}  // namespace velmora
