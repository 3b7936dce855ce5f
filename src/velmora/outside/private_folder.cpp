// The private folder of a video write and the sweep of dead writers' folders; the contract is at the top of
// private_folder.h.
#include "velmora/outside/private_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "common/file_tree.h"
#include "common/marked_folder.h"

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
  const std::optional<std::string> hex = random_hex();
  if (!hex) return std::nullopt;
  return "." + *hex + ".part";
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
  bool overflowed = false;         // the queue overflowed: nothing is known, and a fresh look is due
};

// An inotify watch on the shared folder, set before the private folder is made, that follows the folder made
// through the renames the kernel reports: an exchange (two moves, A to B and B to A, one after the other)
// moves it when it is one of the two; a rename onto it, a removal, or anything the watch cannot account for
// loses it. It relies on the kernel queueing the events of one rename together: a rename's IN_MOVED_FROM and
// IN_MOVED_TO (and, for an exchange, both pairs) are queued while the rename holds the folder's lock, which
// every other change of a name in that folder takes too, so no other event of the folder comes between them.
// An overflowed queue tells nothing of what happened: the caller looks afresh (see make()).
class MoveWatch {
 public:
  // `made`: the name of a folder that is already made (a fresh look after an overflow); else the watch waits
  // for the report of the folder's mkdir.
  explicit MoveWatch(int shared, const std::string& name, std::optional<std::string> made = std::nullopt)
      : cur_(std::move(made)) {
    if (at_step(FolderStep::watching, shared, name) != 0) return;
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
        if (e->mask & IN_Q_OVERFLOW) overflowed_ = true;
        events.push_back({e->mask, e->cookie, e->len ? std::string(e->name) : std::string()});
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    Moves m;
    if (overflowed_) {
      m.overflowed = m.touched = true;
      return m;
    }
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
  bool overflowed_ = false;
};

// The mark: its first line (marked_folder.h), then "video " and "replaced " each followed by a FileId (fixed
// width, so that a record is rewritten in place by one write), then "target " and the target's name.
constexpr std::string_view MARK_HEAD = "velmora private folder";
constexpr std::string_view VIDEO_FIELD = "video ", REPLACED_FIELD = "\nreplaced ", TARGET_FIELD = "\ntarget ";

struct Mark {
  FileId video, replaced;
  std::string target;
};

std::optional<Mark> parse_mark(const std::string& body) {
  const std::size_t replaced_at = VIDEO_FIELD.size() + FileId::TEXT_SIZE;
  const std::size_t target_at = replaced_at + REPLACED_FIELD.size() + FileId::TEXT_SIZE;
  const std::string_view text = body;
  if (!text.starts_with(VIDEO_FIELD) || text.size() < target_at + TARGET_FIELD.size() ||
      text.substr(replaced_at, REPLACED_FIELD.size()) != REPLACED_FIELD ||
      text.substr(target_at, TARGET_FIELD.size()) != TARGET_FIELD) {
    return std::nullopt;
  }
  const auto video = FileId::parse(text.substr(VIDEO_FIELD.size(), FileId::TEXT_SIZE));
  const auto replaced = FileId::parse(text.substr(replaced_at + REPLACED_FIELD.size(), FileId::TEXT_SIZE));
  if (!video || !replaced) return std::nullopt;
  return Mark{*video, *replaced, std::string(text.substr(target_at + TARGET_FIELD.size()))};
}

const FolderKind WRITERS{PrivateFolder::MARK, MARK_HEAD,
                         [](std::string_view name) { return name.starts_with('.') && name.ends_with(".part"); }};

}  // namespace

void set_folder_hook(std::function<int(FolderStep, int, const std::string&)> hook) { folder_hook() = std::move(hook); }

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
    MoveWatch watch(at, folder.name_);
    bool afresh = false;  // the watch was set again after an overflow, and so saw no mkdir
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
      if (!moved.touched && moved.at == folder.name_ && fd.ok() && fresh_folder(fd.get(), before, watch.ok() && !afresh)) {
        folder.fd_ = std::move(fd);
        break;
      }
      const bool opened = fd.ok();
      fd.reset();
      if (moved.overflowed && look < 16) {
        // Other programs changed so many names in the folder that the kernel dropped reports: nothing is known
        // of this name, which is no reason to fail. A new watch, then a fresh look at what the name holds,
        // trusted as where there is no watch (its birth time too).
        watch = MoveWatch(at, folder.name_, folder.name_);
        afresh = true;
        continue;
      }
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
  const std::string empty = FileId{}.text();
  folder.target_ = target;
  folder.mark_ = make_mark(folder.fd_.get(), MARK, MARK_HEAD,
                           std::string(VIDEO_FIELD) + empty + std::string(REPLACED_FIELD) + empty +
                               std::string(TARGET_FIELD) + target);
  if (!folder.mark_.ok()) {
    why = "cannot mark its private folder " + folder.name_ + ": " + errno_text(errno);
    return std::nullopt;
  }
  return folder;
}

void PrivateFolder::record(bool replaced, const FileId& id) {
  const std::string text = id.text();
  std::size_t at = mark_body_at(MARK_HEAD) + VIDEO_FIELD.size();
  if (replaced) at += FileId::TEXT_SIZE + REPLACED_FIELD.size();
  // One write of a whole field: a kill leaves the old record or the new one.
  if (mark_.ok()) (void)!::pwrite(mark_.get(), text.data(), text.size(), static_cast<off_t>(at));
}

std::optional<std::string> PrivateFolder::back_under_its_name() const { return back_under(shared_.get(), name_, st_); }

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
  // Its own mark and folder (see remove_marked_folder); when it stays, it is marked again for a later sweep. The
  // mark is closed first: a FUSE file system keeps an open file that is unlinked under a hidden name until it is
  // closed, and the folder would not be empty.
  mark_.reset();
  if (back_under_its_name() == name_) remove_marked_folder(shared_.get(), name_, fd_.get(), st_, WRITERS);
  fd_.reset();
}

void sweep_dead_folders(int shared) {
  sweep_dead_folders(shared, WRITERS, [&](int folder, const std::string& body) {
    const std::optional<Mark> mark = parse_mark(body);
    if (!mark) return;
    // Its video, unfinished or never put in place; or the file its commit replaced, once the target's name
    // holds its video: each known by what the mark recorded of it, never by its inode number alone (a file
    // made on a freed number is another). Inside the dead writer's folder, whose lock this sweep holds.
    const bool video = is_file(folder, PrivateFolder::VIDEO, mark->video);
    const bool replaced = is_file(folder, PrivateFolder::VIDEO, mark->replaced) &&
                          is_file(shared, mark->target, mark->video);
    if (video || replaced) ::unlinkat(folder, PrivateFolder::VIDEO, 0);
  });
}

}  // namespace velmora::detail
