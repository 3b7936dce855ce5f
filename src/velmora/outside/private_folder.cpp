// The private folder of a video write and the sweep of dead writers' folders; the contract is at the top of
// private_folder.h.
#include "velmora/outside/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora::detail {

namespace {

std::function<int(FolderStep, int, const std::string&)>& folder_hook() {
  static std::function<int(FolderStep, int, const std::string&)> hook;
  return hook;
}

int at_step(FolderStep step, int shared, const std::string& name) {
  const auto& hook = folder_hook();
  return hook ? hook(step, shared, name) : 0;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// The name of a private folder for the target's name `name`: as much of `name` as leaves the whole within
// `limit` bytes, cut at a UTF-8 character, then `tail`.
std::string folder_name(const std::string& name, const std::string& tail, std::size_t limit) {
  std::size_t keep = name.size();
  if (1 + keep + tail.size() > limit) {
    keep = limit > tail.size() + 2 ? limit - tail.size() - 1 : 1;
    for (std::size_t at = keep; at > 1; --at) {
      if ((static_cast<unsigned char>(name[at]) & 0xC0) != 0x80) break;  // not inside a character
      keep = at - 1;
    }
  }
  std::string out(".");
  out.append(name, 0, keep).append(tail);
  return out;
}

// "." + 16 random hex digits + ".part": a name no other program can know before the folder exists.
std::optional<std::string> random_tail() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  std::string tail(".");
  char hex[3];
  for (const unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    tail += hex;
  }
  return tail + ".part";
}

// Waits until every rename in the open folder `shared` that has begun has ended, and so has been reported to
// inotify: a rename of a name onto itself that may not replace takes the folder's lock, as every rename in it
// does, and changes nothing (EEXIST when the name holds something, ENOENT when not).
void renames_settled(int shared, const std::string& name) {
  ::renameat2(shared, name.c_str(), shared, name.c_str(), RENAME_NOREPLACE);
}

// What the kernel reported of the moves of the folder made, since the last look.
struct Moves {
  bool touched = false;            // its name was moved, replaced or removed meanwhile
  std::optional<std::string> at;   // the name that holds the folder made now; nothing when that is not known
};

// An inotify watch on the shared folder, set before the private folder is made, that follows the folder made
// through the renames the kernel reports: an exchange (two moves, A to B and B to A, one after the other)
// moves it when it is one of the two; a rename onto it, a removal, or anything the watch cannot account for
// loses it.
class MoveWatch {
 public:
  explicit MoveWatch(int shared) {
    fd_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_.ok()) return;
    const std::string path = "/proc/self/fd/" + std::to_string(shared);
    if (::inotify_add_watch(fd_.get(), path.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
      fd_.reset();
    }
  }
  bool ok() const { return fd_.ok(); }

  // The moves of the folder made under `name` reported since the last call (the first time: since it was made).
  Moves moves_of(int shared, const std::string& name) {
    renames_settled(shared, name);
    std::vector<Event> events;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_Q_OVERFLOW) lost_ = true;
        events.push_back({e->mask, e->cookie, e->len ? std::string(e->name) : std::string()});
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    Moves m;
    std::size_t i = 0;
    if (!cur_) {
      while (i < events.size() && !((events[i].mask & IN_CREATE) && events[i].name == name)) ++i;
      if (i == events.size()) lost_ = true;  // its own mkdir must have been reported
      cur_ = name;
      ++i;
    }
    for (; i < events.size() && !lost_; ++i) {
      const Event& e = events[i];
      if (!(e.mask & IN_MOVED_FROM)) {
        // A name made or removed, or a move's end without its start (from another folder).
        if (e.name == *cur_ || e.name == name) lost_ = true;
        continue;
      }
      if (i + 1 >= events.size() || !(events[i + 1].mask & IN_MOVED_TO) || events[i + 1].cookie != e.cookie) {
        if (e.name == *cur_ || e.name == name) lost_ = true;  // moved out of the folder
        continue;
      }
      const std::string& from = e.name;
      const std::string& to = events[i + 1].name;
      const bool exchange = i + 3 < events.size() && (events[i + 2].mask & IN_MOVED_FROM) &&
                            (events[i + 3].mask & IN_MOVED_TO) && events[i + 2].cookie == events[i + 3].cookie &&
                            events[i + 2].name == to && events[i + 3].name == from;
      m.touched = m.touched || from == name || to == name;
      if (exchange) {
        if (*cur_ == from) {
          cur_ = to;
        } else if (*cur_ == to) {
          cur_ = from;
        }
        i += 3;
        continue;
      }
      if (*cur_ == from) {
        cur_ = to;
      } else if (*cur_ == to) {
        lost_ = true;  // a rename onto it
      }
      ++i;
    }
    m.touched = m.touched || lost_;
    if (!lost_) m.at = cur_;
    return m;
  }

 private:
  struct Event {
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
  };
  Fd fd_;
  std::optional<std::string> cur_;  // where the folder made is, as the reports go
  bool lost_ = false;
};

// An empty folder of this user's with no bits for others: what a folder just made is (2 in the contract).
bool fresh(int fd, const struct timespec& made_after, bool watched) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      !names_in(fd).empty()) {
    return false;
  }
  if (watched) return true;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return true;
  // A second of slack for file systems that keep coarse times.
  return sx.stx_btime.tv_sec >= made_after.tv_sec - 1;
}

// The mark: "velmora private folder " + the folder's inode, the video's and the replaced file's (20 digits
// each, so that a record is rewritten in place by one write), then "\ntarget " + the target's name.
constexpr std::string_view MARK_HEAD = "velmora private folder ";
constexpr std::size_t FIELD = 20;

std::string field(std::uint64_t n) {
  char text[FIELD + 1];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(n));
  return std::string(text, FIELD);
}

struct Mark {
  std::uint64_t video = 0, replaced = 0;
  std::string target;
};

// The mark in the folder `folder` (whose inode is `ino`); nothing when the folder carries none.
std::optional<Mark> read_mark(int folder, ino_t ino) {
  const Fd fd(::openat(folder, PrivateFolder::MARK, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > 4096) {
    return std::nullopt;
  }
  char buf[4096];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  constexpr std::string_view TARGET = "\ntarget ";
  const std::size_t numbers = MARK_HEAD.size(), target_at = numbers + 3 * FIELD + 2;
  if (!text.starts_with(MARK_HEAD) || text.size() < target_at + TARGET.size() ||
      text.substr(target_at, TARGET.size()) != TARGET || text[numbers + FIELD] != ' ' ||
      text[numbers + 2 * FIELD + 1] != ' ') {
    return std::nullopt;
  }
  std::uint64_t values[3];
  for (int i = 0; i < 3; ++i) {
    const char* at = text.data() + numbers + static_cast<std::size_t>(i) * (FIELD + 1);
    if (std::from_chars(at, at + FIELD, values[i]).ptr != at + FIELD) return std::nullopt;
  }
  // A folder's own inode number: what no folder of the user's holds by accident, and no copy of this one.
  if (values[0] != ino) return std::nullopt;
  return Mark{values[1], values[2], std::string(text.substr(target_at + TARGET.size()))};
}

// Removes the empty folder `name` of `shared` when it still holds the folder `st` (the one removal by a name
// in the shared folder, 5 in the contract: rmdir takes nothing that holds anything).
void remove_empty(int shared, const std::string& name, const struct stat& st) {
  if (const std::optional<struct stat> now = held_by(shared, name); now && same_file(*now, st)) {
    ::unlinkat(shared, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void set_folder_hook(std::function<int(FolderStep, int, const std::string&)> hook) { folder_hook() = std::move(hook); }

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  Fd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.ok()) return names;
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) return names;
  copy.release();  // the listing's now
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

std::optional<struct stat> held_by(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<std::string> name_of(int folder, const struct stat& st) {
  for (const std::string& name : names_in(folder)) {
    if (const std::optional<struct stat> at = held_by(folder, name); at && same_file(*at, st)) return name;
  }
  return std::nullopt;
}

std::size_t name_limit(int folder) {
  const long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::optional<PrivateFolder> PrivateFolder::make(int shared, const std::string& target, std::string& why) {
  PrivateFolder folder;
  folder.shared_ = Fd(::openat(shared, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.shared_.ok()) {
    why = "cannot open its folder: " + errno_text(errno);
    return std::nullopt;
  }
  const int at = folder.shared_.get();
  const std::size_t limit = name_limit(at);
  for (int tries = 0;; ++tries) {
    const std::optional<std::string> tail = random_tail();
    if (!tail) {
      why = "cannot name its private folder: " + errno_text(errno);
      return std::nullopt;
    }
    folder.name_ = folder_name(target, *tail, limit);
    MoveWatch watch(at);
    struct timespec before {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
    int e = at_step(FolderStep::making, at, folder.name_);
    if (e == 0 && ::mkdirat(at, folder.name_.c_str(), 0700) != 0) e = errno;
    if (e == EEXIST && tries < 16) continue;  // 64 random bits taken: only by a program that lists the folder
    if (e != 0) {
      why = "cannot make its private folder " + folder.name_ + ": " + errno_text(e);
      return std::nullopt;
    }
    at_step(FolderStep::made, at, folder.name_);
    // Opened, and trusted only when the kernel reported no move of the name meanwhile (2 in the contract).
    for (int look = 0;; ++look) {
      Fd fd(::openat(at, folder.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const int open_error = errno;
      const Moves moved = watch.ok() ? watch.moves_of(at, folder.name_) : Moves{false, folder.name_};
      if (!moved.touched && moved.at == folder.name_ && fd.ok() && fresh(fd.get(), before, watch.ok())) {
        folder.fd_ = std::move(fd);
        break;
      }
      const bool opened = fd.ok();
      fd.reset();
      // Where the kernel's reports say the folder made is, it goes back under its name by an exchange with
      // what holds that name now (its report is read at the next look, with the open after it).
      const bool back = watch.ok() && moved.at && look < 16 &&
                        (*moved.at == folder.name_ ||
                         ::renameat2(at, moved.at->c_str(), at, folder.name_.c_str(), RENAME_EXCHANGE) == 0);
      if (back) {
        if (*moved.at != folder.name_) watch.moves_of(at, folder.name_);
        continue;
      }
      const std::string made = "'" + folder.name_ + "'";
      why = "another program moved names in that folder as the video's private folder " + made + " was made (" +
            (moved.at && *moved.at != folder.name_
                 ? "it is now '" + *moved.at + "', and " + made + " holds what that program put there"
             : !opened ? made + " holds nothing it can open: " + errno_text(open_error)
                       : made + " holds something else") +
            "); nothing of it was taken, and the names were left as they are";
      return std::nullopt;
    }
    break;
  }
  // The lock marks the folder as a live writer's (3 in the contract); a sweep beside holds it for an instant.
  for (int tries = 0;; ++tries) {
    const int e = at_step(FolderStep::locking, at, folder.name_);
    if (e == 0 && ::flock(folder.fd_.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (tries == 2000) {
      why = "its private folder " + folder.name_ + " stayed locked by another program";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (::fstat(folder.fd_.get(), &folder.st_) != 0 ||
      ((folder.st_.st_mode & 0700) != 0700 && ::fchmod(folder.fd_.get(), 0700) != 0)) {  // the umask's
    why = "cannot use its private folder " + folder.name_ + ": " + errno_text(errno);
    return std::nullopt;
  }
  folder.mark_ = Fd(::openat(folder.fd_.get(), MARK, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string mark = std::string(MARK_HEAD) + field(folder.st_.st_ino) + " " + field(0) + " " + field(0) +
                           "\ntarget " + target;
  const int e = folder.mark_.ok() ? write_all(folder.mark_.get(), mark) : errno;
  if (e != 0) {
    why = "cannot mark its private folder " + folder.name_ + ": " + errno_text(e);
    return std::nullopt;
  }
  return folder;
}

void PrivateFolder::record(std::size_t field_at, ino_t ino) {
  const std::string text = field(ino);
  const off_t at = static_cast<off_t>(MARK_HEAD.size() + (1 + field_at) * (FIELD + 1));
  // One write of a whole field: a kill leaves the old number or the new one.
  if (mark_.ok()) (void)!::pwrite(mark_.get(), text.data(), text.size(), at);
}

std::optional<std::string> PrivateFolder::at_its_name() const {
  for (int tries = 0; tries < 200; ++tries) {
    const std::optional<struct stat> now = held_by(shared_.get(), name_);
    if (now && same_file(*now, st_)) return name_;
    const std::optional<std::string> moved = name_of(shared_.get(), st_);
    if (!moved) continue;  // a listing can miss a name that moves while it is read
    // Gives back its own name, and the name it is found under to what held its own (an exchange: both names
    // are the same two names as before, and the only one it gives is its own).
    ::renameat2(shared_.get(), moved->c_str(), shared_.get(), name_.c_str(), now ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  }
  return name_of(shared_.get(), st_);
}

void PrivateFolder::leave_to_user() {
  if (!fd_.ok()) return;
  // Its own file, inside its own folder.
  ::unlinkat(fd_.get(), MARK, 0);
  mark_.reset();
  fd_.reset();
}

void PrivateFolder::remove() {
  if (!fd_.ok()) return;
  for (const std::string& left : names_in(fd_.get())) {
    if (left != MARK) {  // not the writer's: left where it is, and the folder with it
      leave_to_user();
      return;
    }
  }
  at_step(FolderStep::removing, shared_.get(), name_);
  // Another program may move the name again between the look and the rmdir: looked for and tried again.
  for (int tries = 0; tries < 200; ++tries) {
    if (at_its_name() != name_) continue;
    ::unlinkat(fd_.get(), MARK, 0);  // its own file, inside its own folder
    remove_empty(shared_.get(), name_, st_);
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0 || now.st_nlink == 0) break;  // removed
    // Still there: the mark goes back (a writer's folder still, for a later sweep) before the next try.
    const std::string through = "/proc/self/fd/" + std::to_string(mark_.get());
    if (::linkat(mark_.get(), "", fd_.get(), MARK, AT_EMPTY_PATH) != 0) {
      ::linkat(AT_FDCWD, through.c_str(), fd_.get(), MARK, AT_SYMLINK_FOLLOW);
    }
  }
  mark_.reset();
  fd_.reset();
}

void sweep_dead_folders(int shared) {
  for (const std::string& name : names_in(shared)) {
    // The shape only narrows what is opened; what is taken is known by its mark.
    if (!name.starts_with('.') || !name.ends_with(".part")) continue;
    const std::optional<struct stat> named = held_by(shared, name);
    if (!named || !S_ISDIR(named->st_mode) || named->st_uid != ::geteuid()) continue;
    const Fd fd(::openat(shared, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !same_file(st, *named) || !read_mark(fd.get(), st.st_ino) ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;  // no writer's, or a live writer's
    }
    // Read again under the lock: its writer may have recorded more before it died.
    const std::optional<Mark> mark = read_mark(fd.get(), st.st_ino);
    if (!mark) continue;
    if (const std::optional<struct stat> left = held_by(fd.get(), PrivateFolder::VIDEO); left && S_ISREG(left->st_mode)) {
      // Its video, unfinished or never put in place; or the file its commit replaced, once the target's name
      // holds its video. Inside the dead writer's folder, whose lock this sweep holds.
      const std::optional<struct stat> at_target = mark->video ? held_by(shared, mark->target) : std::nullopt;
      const bool video = mark->video && left->st_ino == mark->video && left->st_uid == ::geteuid();
      const bool replaced = mark->replaced && left->st_ino == mark->replaced && at_target &&
                            S_ISREG(at_target->st_mode) && at_target->st_ino == mark->video;
      if (video || replaced) ::unlinkat(fd.get(), PrivateFolder::VIDEO, 0);
    }
    bool only_mark = true;
    for (const std::string& left : names_in(fd.get())) only_mark = only_mark && left == PrivateFolder::MARK;
    if (!only_mark) continue;  // something else: left where it is, and the folder and its mark with it
    ::unlinkat(fd.get(), PrivateFolder::MARK, 0);
    remove_empty(shared, name, st);
  }
}

}  // namespace velmora::detail
