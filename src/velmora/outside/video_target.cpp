// The target of a video: locating it, refusing what must not be replaced, making the video inside the write's
// private folder (private_folder.h), and the commit by exchange out of that folder.
#include "velmora/outside/video_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "common/fd.h"
#include "common/file_tree.h"
#include "common/marked_folder.h"
#include "common/pytext.h"
#include "velmora/outside/private_folder.h"
#include "velmora/errors.hpp"

namespace velmora::detail {

void write_failed(const std::string& cause) { throw refuse<Failed>(WRITE_FAILED, cause); }

namespace {

std::atomic<TemporaryRoad> forced_road{TemporaryRoad::any};

std::string errno_text(int e) { return std::generic_category().message(e); }

namespace fs = std::filesystem;

// The longest chain of symbolic links followed in one path, as the kernel's limit.
constexpr int MAX_LINKS = 40;

// Refuses to follow the link `link` (its status), found in the open folder `folder` and named `path` (in the
// folder `folder_path`), when another user put it in a sticky folder that everyone may write to (as /tmp):
// anyone could have planted it there, to make the video replace a file of the one rendering, or go into a
// folder of theirs. It is followed when the one rendering owns it or the folder's owner does. This is the
// kernel's own rule for such folders (fs.protected_symlinks), kept here whatever the machine's setting, as the
// writer follows every link on the target's path itself. `on_the_way` names the target when the link is a
// folder on its way rather than the name the video goes to.
void refuse_planted_link(int folder, const std::string& path, const std::string& folder_path,
                         const struct stat& link, const std::string* on_the_way) {
  if (link.st_uid == ::geteuid()) return;
  struct stat dir {};
  if (::fstat(folder, &dir) != 0) {
    write_failed("cannot read the folder of the link " + py_repr(path) + ": " + errno_text(errno));
  }
  if (!(dir.st_mode & S_ISVTX) || !(dir.st_mode & S_IWOTH) || dir.st_uid == link.st_uid) return;
  const std::string which = on_the_way ? ", a folder on the way to " + py_repr(*on_the_way) + "," : "";
  write_failed(py_repr(path) + which + " is a link of another user's in a folder that everyone can write to (" +
               py_repr(folder_path) + "), and such a link is not followed");
}

// How errors name the target `target` that leads to `path`: as the caller gave it, and `path` when that differs.
std::string target_shown(const std::string& target, const std::string& path) {
  return path == target ? py_repr(target) : py_repr(target) + " (a link to " + py_repr(path) + ")";
}

// Where a path leads: the folder its last name is in, held open, and that name.
struct Reached {
  Fd folder;         // O_PATH
  std::string name;  // not a link when it was looked at; may be free, or "." or ".."
  std::string path;  // the path of the name: the target as given, with each link followed replaced by its text
};

// Walks `target` (a relative one from the folder `at`) one name at a time, as the kernel would, but with every
// link on the way read and followed here, by the rule of refuse_planted_link, whatever the machine's setting:
// a relative link from its own folder, an absolute one from the root, at most MAX_LINKS in all. ".." is taken
// from the folder reached, as the kernel takes it (never from the text of the path, which may have gone
// through a link). Each folder is held by its descriptor from the moment it is opened, and a link is read
// from the descriptor of the very link that was checked. Fails when a folder on the way cannot be opened or a
// link may not be followed.
Reached reach(int at, const std::string& target) {
  std::vector<std::string> rest;  // the names still to walk, the next one last
  std::string where;              // the folder reached, as text
  Fd dir;
  int links = 0;
  // Takes the path `text` to walk next, from the folder reached or, when absolute, from the root.
  const auto take = [&](std::string_view text) {
    if (text.starts_with('/')) {
      dir = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.ok()) write_failed("cannot open the root folder: " + errno_text(errno));
      where = "/";
    }
    std::vector<std::string> names;
    for (std::size_t from = 0;;) {
      const std::size_t slash = text.find('/', from);
      names.emplace_back(text.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  // The path as far as it is known: the folder reached, `name` and the names still to walk.
  const auto ahead = [&](const std::string& name) {
    if (links == 0) return target;
    std::string path = path_join(where, name);
    for (auto n = rest.rbegin(); n != rest.rend(); ++n) path = path_join(path, *n);
    return path;
  };
  const auto fail = [&](const std::string& name, int e) {
    write_failed("cannot create " + target_shown(target, ahead(name)) + ": " + errno_text(e));
  };
  if (!target.starts_with('/')) {
    dir = Fd(::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) write_failed("cannot create " + py_repr(target) + ": " + errno_text(errno));
  }
  take(target);
  while (true) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    const bool last = rest.empty();
    if (last && name.empty()) write_failed(target_shown(target, ahead(name)) + " names no file");
    if (!last && (name.empty() || name == ".")) continue;
    if (!last && name == "..") {
      dir = Fd(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.ok()) fail(name, errno);
      where = path_join(where, name);
      continue;
    }
    // A folder on the way is opened as one, so that it is mounted where the kernel would mount it; only what
    // is not a folder is looked at as what it is.
    Fd next;
    if (!last) next = Fd(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) next = Fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.ok() && ::fstat(next.get(), &st) != 0) next.reset();
    // The last name may be free, and its other faults are found where the video is made.
    if (last && (!next.ok() || !S_ISLNK(st.st_mode))) {
      return {std::move(dir), name, links == 0 ? target : path_join(where, name)};
    }
    if (!next.ok()) fail(name, errno);
    if (S_ISDIR(st.st_mode)) {
      dir = std::move(next);
      where = path_join(where, name);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) fail(name, ENOTDIR);
    const std::string link = path_join(where, name);
    refuse_planted_link(dir.get(), link, where.empty() ? "." : where, st, last ? nullptr : &target);
    if (++links > MAX_LINKS) write_failed("cannot follow " + py_repr(target) + ": " + errno_text(ELOOP));
    char to[PATH_MAX];  // the longest text a link holds is shorter
    const ssize_t n = ::readlinkat(next.get(), "", to, sizeof to);
    if (n < 0) write_failed("cannot read the link " + py_repr(link) + ": " + errno_text(errno));
    if (n == 0) fail(name, ENOENT);  // as the kernel takes an empty link
    if (static_cast<std::size_t>(n) == sizeof to) fail(name, ENAMETOOLONG);
    take(std::string_view(to, static_cast<std::size_t>(n)));
  }
}

// What a file that is neither a regular file nor a folder is.
std::string kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Where a video goes: where the target's path leads, as a name in a folder held open, so that what is checked
// is the folder that gets the video, however its path is spelled.
struct Destination {
  std::string path;   // the target with each link followed replaced by its text
  std::string shown;  // how errors name it: the target as the caller gave it, and the end when that differs
  Fd folder;          // O_PATH
  std::string name;
  std::optional<struct stat> now;  // what the name holds, never a link; nothing when it is free (or unreachable)
};

// How often the target's path is walked again when its end changed while it was looked at.
constexpr int MAX_LOOKS = 8;

// Where a video for `target` (a relative one from the folder `at`) goes now. Fails when the end's folder
// cannot be reached or the end keeps changing.
Destination locate(int at, const std::string& target) {
  for (int look = 0; look < MAX_LOOKS; ++look) {
    Reached end = reach(at, target);
    Destination d;
    d.path = std::move(end.path);
    d.shown = target_shown(target, d.path);
    d.folder = std::move(end.folder);
    d.name = std::move(end.name);
    d.now = held_by(d.folder.get(), d.name);
    if (d.now && S_ISLNK(d.now->st_mode)) continue;  // made a link since the path was walked
    return d;
  }
  write_failed(py_repr(target) + " kept changing while it was looked at");
}

// Refuses `d` when it is the kept file `file` (`k` as it was or as its path names it now) or, for a kept
// folder, anything inside it: a name below it however reached, or a file that one of its names leads to (a
// hard link, or where a link of its own points).
void refuse_kept(const Destination& d, const KeptFile& k, const HeldFile& file) {
  if (d.now && file.is(*d.now)) write_failed(d.shown + " is " + k.role);
  if (!file.is_folder()) return;
  if (folder_within(d.folder.get(), file.status().st_dev, file.status().st_ino)) {
    write_failed(d.shown + " is inside " + k.role + ", " + py_repr(k.path));
  }
  if (!d.now) return;
  if (const std::optional<std::string> also = find_in_tree(file.fd(), k.path, d.now->st_dev, d.now->st_ino)) {
    write_failed(d.shown + " is also " + py_repr(*also) + ", inside " + k.role);
  }
}

// Refuses `d` when it is `k` (a relative path from the folder `at`), as it was when it was taken and as its
// path names it now.
void check_kept(const Destination& d, const KeptFile& k, int at) {
  if (k.held) refuse_kept(d, k, *k.held);
  const std::shared_ptr<const HeldFile> now = HeldFile::open(at, k.path);
  if (now && !(k.held && k.held->is(now->status()))) refuse_kept(d, k, *now);
}

// The permission bits a new file gets from open(..., 0666) here: the umask's (read from /proc, as umask() would
// change it for the process's other threads meanwhile); owner-only when it cannot be read.
mode_t new_file_mode() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 077;
  if (status) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
  }
  return 0666 & ~static_cast<mode_t>(mask);
}

}  // namespace

struct VideoTarget::Impl {
  std::string target;  // as given
  Fd cwd;              // O_PATH: the working folder when the target was made, where relative paths start
  std::vector<KeptFile> kept;
  std::string shown;          // how errors name the file: the target as the caller gave it
  Fd file;                    // the video: an unnamed file, or the named temporary in the private folder
  struct stat video_file {};  // the video, as made
  mode_t mode = 0;            // its permission bits now
  mode_t new_mode = 0;        // the bits a new file gets in its folder
  Fd folder;                  // O_PATH, the target's folder, where the private folder is
  std::string folder_path;    // how errors name it
  std::optional<PrivateFolder> own;
  std::string temp_path;      // the named temporary's path; empty when the video has no name
  bool in_folder = false;     // the private folder's VIDEO is the video
  static constexpr const char* VIDEO = PrivateFolder::VIDEO;

  ~Impl() {
    // Only the video goes, from inside the private folder (known by device and inode there); the folder goes
    // with `own` when nothing but its mark is left in it.
    if (own && holds_video(own->fd(), VIDEO)) ::unlinkat(own->fd(), VIDEO, 0);
  }

  int at() const { return cwd.ok() ? cwd.get() : AT_FDCWD; }

  bool holds_video(int dir, const std::string& name) const {
    const std::optional<struct stat> st = held_by(dir, name);
    return st && same_file(*st, video_file);
  }

  // Locates and checks the target, makes the private folder (the write fails here, before anything renders,
  // when it cannot be made), sweeps dead writers' folders and makes the video inside the private folder.
  void create_temp() {
    Destination d = locate(at(), target);
    check(d);
    shown = d.shown;
    // Found out now rather than at the rename, after the whole render.
    if (d.name.size() > name_limit(d.folder.get())) {
      write_failed("cannot create " + d.shown + ": " + errno_text(ENAMETOOLONG));
    }
    folder = std::move(d.folder);
    folder_path = fs::path(d.path).parent_path().string();
    std::string why;
    own = PrivateFolder::make(folder.get(), d.name, why);
    if (!own) write_failed("cannot create " + shown + ": " + why + " (in " + py_repr(folder_shown()) + ")");
    sweep_dead_folders(folder.get());
    if (forced_road.load() == TemporaryRoad::named || !make_unnamed()) make_named();
    // A video without a name is recorded only where its birth time tells it from a later file on its inode
    // number (which is freed when a killed writer's unnamed video goes); else once it has its name.
    if (const std::optional<FileId> id = file_id(file.get()); id && (in_folder || id->born != 0)) {
      own->record_video(*id);
    }
  }

  std::string folder_shown() const { return folder_path.empty() ? "." : folder_path; }
  std::string in_own(const std::string& name) const {
    const std::string where = own->back_under_its_name().value_or(own->name());
    return (fs::path(folder_path) / where / name).string();
  }

  // An unnamed video in the private folder; false where the file system or the kernel has none, or where it
  // could not be linked at the commit.
  bool make_unnamed() {
    const int fd = ::openat(own->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
      write_failed("cannot create " + shown + ": " + errno_text(errno));
    }
    file = Fd(fd);
    if (::fstat(fd, &video_file) != 0) write_failed("cannot create " + shown + ": " + errno_text(errno));
    // Linked through /proc/self/fd where linkat's AT_EMPTY_PATH needs a capability: without /proc the video
    // could not be given a name at all.
    struct stat proc {};
    const std::string through = proc_path();
    if (::stat(through.c_str(), &proc) != 0 || !same_file(proc, video_file)) {
      file.reset();
      return false;
    }
    mode = video_file.st_mode & 0777;
    // What a new file gets beside the target, default ACLs included.
    const Fd probe(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    struct stat st {};
    new_mode = probe.ok() && ::fstat(probe.get(), &st) == 0 ? st.st_mode & 0777 : new_file_mode();
    return true;
  }

  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(file.get()); }

  // The video under the name VIDEO in the private folder, made there with O_EXCL.
  void make_named() {
    const int fd = ::openat(own->fd(), VIDEO, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) write_failed("cannot create " + shown + ": " + errno_text(errno));
    file = Fd(fd);
    if (::fstat(fd, &video_file) != 0) write_failed("cannot create " + shown + ": " + errno_text(errno));
    temp_path = (fs::path(folder_path) / own->name() / VIDEO).string();
    in_folder = true;
    mode = video_file.st_mode & 0777;
    new_mode = new_file_mode();
  }

  // Refuses a destination that must not be replaced: a kept file or a name inside a kept folder, a folder, a
  // file that is not a regular file. A free name can only be the second.
  void check(const Destination& d) const {
    for (const KeptFile& k : kept) check_kept(d, k, at());
    if (!d.now) return;
    if (S_ISDIR(d.now->st_mode)) write_failed(d.shown + " is a folder");
    if (!S_ISREG(d.now->st_mode)) {
      write_failed(d.shown + " is " + kind_text(d.now->st_mode) +
                   ", not a regular file: an MP4 needs a file it can seek in");
    }
  }

  void keep(KeptFile k) {
    if (!k.held) k.held = HeldFile::open(at(), k.path);
    check_kept(locate(at(), target), k, at());
    kept.push_back(std::move(k));
  }

  void commit(const std::stop_token& stop, const std::function<void(CommitStep)>& step) {
    // Up to the exchange a stop leaves the target as it was.
    const auto stopped = [&] {
      if (stop.stop_requested()) throw Cancelled();
    };
    if (::fsync(file.get()) != 0) write_failed("cannot sync " + shown + ": " + errno_text(errno));
    if (step) step(CommitStep::synced);
    stopped();
    // The target is followed again: a link made meanwhile stays, and the video goes where it points now,
    // checked as at the start.
    for (int look = 0;; ++look) {
      const Destination d = locate(at(), target);
      check(d);
      keep_mode(d);
      if (step) step(CommitStep::before_rename);
      stopped();
      if (!in_folder) link_into_folder(d);
      own->record_replaced(replaced_id(d));
      if (step) step(CommitStep::before_exchange);
      stopped();  // the last moment at which the target is as it was (a link of the video may take its time)
      if (put_in_place(d, step)) {
        file.reset();  // synced: closing has nothing left to report
        own.reset();   // the private folder, with only its mark left in it
        // The rename itself reaches the disk with its folder.
        const Fd dir(::openat(d.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.ok()) ::fsync(dir.get());
        return;
      }
      if (look == MAX_LOOKS) {
        write_failed(d.shown + " kept changing while the video was put in place, and was left as it was");
      }
    }
  }

  // A file the video replaces passes on its permission bits; a free name gets those of a new file. Set while
  // the video is still in its private folder (0700), where no other user reaches it.
  void keep_mode(const Destination& d) {
    const mode_t wanted = d.now ? d.now->st_mode & 0777 : new_mode;
    if (wanted == mode) return;
    if (::fchmod(file.get(), wanted) != 0) {
      write_failed("cannot set the permissions of " + shown + ": " + errno_text(errno));
    }
    mode = wanted;
  }

  [[noreturn]] void cannot_place(const Destination& d, int e) {
    write_failed("cannot put the video in place of " + d.shown + ": " + errno_text(e));
  }

  // Gives the unnamed video its name VIDEO in the private folder, and records it there.
  void link_into_folder(const Destination& d) {
    const bool through_proc = forced_road.load() == TemporaryRoad::unnamed_through_proc;
    if (const int e = link_unnamed(file.get(), own->fd(), VIDEO, through_proc)) cannot_place(d, e);
    in_folder = true;
    if (const std::optional<FileId> id = file_id(file.get())) own->record_video(*id);
  }

  // What the mark records of the file the commit is about to replace (none for a free name): a file of another
  // number than the one checked, or one whose id cannot be read, is recorded so that it matches nothing.
  static FileId replaced_id(const Destination& d) {
    if (!d.now) return {};
    const std::optional<FileId> id = file_id_at(d.folder.get(), d.name);
    if (id && id->ino == d.now->st_ino) return *id;
    return {};
  }

  // Exchanges the video in the private folder with the target `d` (a free name is taken only while it is free),
  // and removes what came out only when it is the file that was checked and the target holds the video. False
  // when the names changed since the check and all is as it was (look again); fails saying where each file is
  // when it cannot be put back.
  bool put_in_place(const Destination& d, const std::function<void(CommitStep)>& step) {
    const int from = own->fd(), to = d.folder.get();
    const char* name = d.name.c_str();
    if (!holds_video(from, VIDEO)) fail_after_moves(d, "the video was moved out of its private folder");
    // The one name given in the shared folder at the commit: the target's.
    if (::renameat2(from, VIDEO, to, name, d.now ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
      const int e = errno;
      // Taken, or gone, since the check.
      if (e == EEXIST || e == ENOENT) return false;
      if (e != EINVAL) cannot_place(d, e);
      // A file system that can do neither: a plain rename, which replaces whatever came there since the check.
      if (::renameat(from, VIDEO, to, name) != 0) cannot_place(d, errno);
      in_folder = false;
      if (holds_video(to, d.name)) return true;
      fail_after_moves(d, "another program moved the video on at once");
    }
    in_folder = false;
    if (d.now && step) step(CommitStep::exchanged);
    // What came out is looked at in the private folder, where no other program moves names.
    for (int swaps = 0; swaps < MAX_LOOKS; ++swaps) {
      const std::optional<struct stat> out = held_by(from, VIDEO);
      if (out && same_file(*out, video_file)) {  // all as before the exchange: look again
        in_folder = true;
        return false;
      }
      const bool replaced = d.now ? out && same_file(*out, *d.now) : !out;
      if (replaced && holds_video(to, d.name)) {
        if (out) ::unlinkat(from, VIDEO, 0);  // the file the video replaces, known by device and inode
        return true;
      }
      // Something else came out, or the video was moved on at once: what came out goes back, and what the
      // target's name holds now comes out, until the file that was checked is at the target's name again.
      const std::optional<struct stat> there = held_by(to, d.name);
      if (!out || (d.now && there && same_file(*there, *d.now))) break;
      if (::renameat2(from, VIDEO, to, name, RENAME_EXCHANGE) != 0) break;
    }
    fail_after_moves(d, "another program moved names there while the video was put in place");
  }

  // Fails after names moved under the commit so that the video could not be put in place. A file of the
  // user's left in the private folder goes back to the target's name when that is free or holds the video
  // (which comes out then); else it stays there, and the private folder is left to the user. The video goes
  // when it is in the private folder. The error says what the target's name holds and where the video and
  // that file are.
  [[noreturn]] void fail_after_moves(const Destination& d, const std::string& why) {
    const auto what = [&](const std::optional<struct stat>& st) -> std::string {
      if (!st) return "nothing";
      if (same_file(*st, video_file)) return "the video";
      if (d.now && same_file(*st, *d.now)) return "the file that was there when it was checked";
      return "another file";
    };
    in_folder = false;
    const int from = own->fd(), to = d.folder.get();
    // The target's name is the one name the commit gives; the video is removed only from inside its folder,
    // known by device and inode. What the exchange brings in is looked at again each time.
    for (int tries = 0; tries < MAX_LOOKS; ++tries) {
      const std::optional<struct stat> left = held_by(from, VIDEO);
      if (!left) break;
      if (same_file(*left, video_file)) {
        ::unlinkat(from, VIDEO, 0);
        continue;
      }
      const unsigned back = holds_video(to, d.name) ? RENAME_EXCHANGE : RENAME_NOREPLACE;
      if (::renameat2(from, VIDEO, to, d.name.c_str(), back) != 0) break;
    }
    const std::optional<struct stat> left = held_by(from, VIDEO);
    const std::string kept = left ? what(left) + " is now " + py_repr(in_own(VIDEO)) : "";
    std::string text = d.shown + " changed while the video was put in place (" + why + "): " + py_repr(d.path) +
                       " holds " + what(held_by(to, d.name));
    if (!kept.empty()) text += ", " + kept;
    text += ", " + video_place(d);
    if (!kept.empty()) own->leave_to_user();
    write_failed(text);
  }

  // Where the video is now, as the end of a failure's message.
  std::string video_place(const Destination& d) const {
    struct stat st {};
    // A listing can miss a name that another program moves while it is read: looked for again.
    for (int look = 0; look < MAX_LOOKS; ++look) {
      if (::fstat(file.get(), &st) != 0 || st.st_nlink == 0) return "and the video was not kept";
      if (const std::optional<std::string> name = name_of(d.folder.get(), video_file)) {
        return "and the video is " + py_repr((fs::path(d.path).parent_path() / *name).string());
      }
      if (const std::optional<std::string> name = name_of(folder.get(), video_file)) {
        return "and the video is " + py_repr((fs::path(folder_path) / *name).string());
      }
      if (const std::optional<std::string> name = name_of(own->fd(), video_file)) {
        return "and the video is " + py_repr(in_own(*name));
      }
    }
    return "and the video is under no name in that folder";
  }
};

void force_temporary_road(TemporaryRoad road) { forced_road = road; }

VideoTarget::VideoTarget(const std::string& target, std::vector<KeptFile> keep) : impl_(std::make_unique<Impl>()) {
  impl_->target = target;
  impl_->cwd = Fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (KeptFile& k : keep) {
    if (!k.held) k.held = HeldFile::open(impl_->at(), k.path);
  }
  impl_->kept = std::move(keep);
  impl_->create_temp();
}

VideoTarget::~VideoTarget() = default;

int VideoTarget::fd() const { return impl_->file.get(); }

const std::string& VideoTarget::shown() const { return impl_->shown; }

const std::string& VideoTarget::temp_path() const { return impl_->temp_path; }

void VideoTarget::keep(KeptFile file) { impl_->keep(std::move(file)); }

void VideoTarget::commit(std::stop_token stop, const std::function<void(CommitStep)>& step) {
  impl_->commit(stop, step);
}

}  // namespace velmora::detail
