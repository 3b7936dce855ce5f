#include "mirel2/ostrand/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "common/bundle.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/py_error.h"
#include "common/pytext.h"
#include "mirel2/ostrand/constants.h"
#include "mirel2/ostrand/host_state.h"

namespace velmora::ostrand {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), path);
}

// posixpath.split: the part up to the last "/" (trailing slashes dropped unless it is all slashes) and the rest.
std::pair<std::string, std::string> split_path(const std::string& p) {
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return {"", p};
  std::string head = p.substr(0, slash + 1), tail = p.substr(slash + 1);
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return {head, tail};
}

bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// os.makedirs(name, exist_ok=True): parents first; an existing directory is fine, anything else in the way is
// the error of the mkdir that met it.
void make_dirs(const std::string& name) {
  auto [head, tail] = split_path(name);
  if (tail.empty()) std::tie(head, tail) = split_path(head);
  if (!head.empty() && !tail.empty() && !path_exists(head)) {
    try {
      make_dirs(head);
    } catch (const std::system_error& e) {
      if (e.code().value() != EEXIST) throw;
    }
    if (tail == ".") return;
  }
  if (::mkdir(name.c_str(), 0777) != 0) {
    const int err = errno;
    if (!path_is_dir(name)) throw_errno(err, name);
  }
}

// The system's temporary directory: TMPDIR, TEMP or TMP when it names a directory, else /tmp.
std::string default_temp_dir() {
  for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
    const auto v = env_get(var);
    if (v && !v->empty() && path_is_dir(*v)) return *v;
  }
  return "/tmp";
}

// A host's staged copies live in a private folder of its own in the staging directory, made by mkdtemp (a name
// no other process can know beforehand, mode 0700), which carries a mark: the file MARK_NAME holding MARK_TEXT,
// on which the host holds an exclusive lock (flock) from before the mark has its name until the folder is
// removed. The folder goes once no listed copy is in it. A host killed before its clean-up leaves the folder
// with its mark unlocked, as the system drops the locks of a process that ended: the next host that stages in
// that directory removes it. Nothing without the mark is ever touched: another program's files, a folder of
// another user, one whose mark is held by a live host.
constexpr std::string_view FOLDER_PREFIX = "tarnhost-stage-";  // finds candidates; the mark is the proof
constexpr const char* MARK_NAME = ".tarnhost-stage";
constexpr const char* MARK_PART = ".tarnhost-stage.new";  // the mark while it is made, before it is locked
constexpr std::string_view MARK_TEXT = "tarnhost staged model copies; removed by the next host once unlocked\n";

struct Folder {
  std::string parent;  // the staging directory it is in
  std::string path;
  int mark = -1;  // locked until the folder is removed
};

// Staging, release and the exit hook run on the main thread; the clean-up for a signal runs on the signal
// watcher's thread. This lock orders them, `writing` names the file stage_tflite is filling, `folders` are
// this host's own, and `swept` the staging directories it has cleared of dead hosts' folders. Never destroyed: a
// signal may come while the process's static objects go away at exit.
struct StageGuard {
  std::mutex lock;
  std::string writing;
  std::vector<Folder> folders;
  std::set<std::string> swept;
};

StageGuard& guard() {
  static auto* g = new StageGuard;
  return *g;
}

std::string absolute_path(const std::string& p) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

// Writes all of `data` and closes `fd`; on any failure the partial file is deleted before the error goes on, so
// that a full disk never leaves an unlisted model copy behind.
void write_and_close(int fd, const std::string& path, std::string_view data) {
  if (const int err = write_all(fd, data)) {
    ::close(fd);
    ::unlink(path.c_str());
    throw_errno(err, path);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw_errno(err, path);
  }
}


// Whether `folder` (open) carries the mark of a host that has ended: a private folder of ours whose mark file
// holds MARK_TEXT and is not locked. The returned descriptor holds the lock (-1: not such a folder).
int dead_hosts_mark(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return -1;
  Fd mark(::openat(folder, MARK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!mark.ok() || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  if (st.st_size != static_cast<off_t>(MARK_TEXT.size())) return -1;
  char text[MARK_TEXT.size() + 1];
  if (::pread(mark.get(), text, sizeof text, 0) != static_cast<ssize_t>(MARK_TEXT.size()) ||
      std::string_view(text, MARK_TEXT.size()) != MARK_TEXT) {
    return -1;
  }
  if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) return -1;  // a live host's (or another sweep's)
  return mark.release();
}

// Removes what dead hosts left in `dir`: the files of each marked folder whose mark is free (never following a
// link, never into a folder within), the mark, and the folder, while holding the mark's lock.
void sweep(const std::string& dir) {
  const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return;
  DIR* listing = ::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(listing)) {
    if (std::string_view(e->d_name).starts_with(FOLDER_PREFIX)) candidates.emplace_back(e->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : candidates) {
    const Fd folder(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.ok()) continue;
    const Fd mark(dead_hosts_mark(folder.get()));
    if (!mark.ok()) continue;
    if (DIR* inside = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0))) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(inside)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != ".." && n != MARK_NAME) names.emplace_back(n);
      }
      ::closedir(inside);
      for (const std::string& n : names) ::unlinkat(folder.get(), n.c_str(), 0);
    }
    ::unlinkat(folder.get(), MARK_NAME, 0);
    // By its name only while that still names the folder opened above.
    struct stat opened {}, named {};
    if (::fstat(folder.get(), &opened) == 0 &&
        ::fstatat(dir_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named)) {
      ::unlinkat(dir_fd.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
}

// This host's folder in `dir`, made (and marked) when it has none there; `dir` is swept first, once. Under
// the guard's lock.
const Folder& folder_in(const std::string& dir) {
  StageGuard& g = guard();
  for (const Folder& f : g.folders) {
    if (f.parent == dir) return f;
  }
  if (g.swept.insert(dir).second) sweep(dir);
  std::string path = absolute_path(path_join(dir, std::string(FOLDER_PREFIX) + "XXXXXX"));
  if (::mkdtemp(path.data()) == nullptr) throw_errno(errno, path);
  const std::string part = path_join(path, MARK_PART), mark_path = path_join(path, MARK_NAME);
  Fd mark(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int err = mark.ok() ? 0 : errno;
  if (err == 0 && ::flock(mark.get(), LOCK_EX) != 0) err = errno;
  if (err == 0) err = write_all(mark.get(), MARK_TEXT);
  if (err == 0 && ::rename(part.c_str(), mark_path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(part.c_str());
    ::rmdir(path.c_str());
    throw_errno(err, mark_path);
  }
  g.folders.push_back(Folder{dir, std::move(path), mark.release()});
  return g.folders.back();
}

// Removes this host's folders that hold no listed copy and no copy being written: the mark first, so that no
// sweep finds it unlocked, then the folder, then the lock goes. Under the guard's lock; system calls only,
// for the clean-up on a signal too.
void drop_empty_folders() {
  StageGuard& g = guard();
  const auto& staged = host_state().staged;
  for (auto it = g.folders.begin(); it != g.folders.end();) {
    const std::string inside = it->path + "/";
    const auto in_it = [&](const std::string& p) { return p.starts_with(inside); };
    if (in_it(g.writing) || std::any_of(staged.begin(), staged.end(), in_it)) {
      ++it;
      continue;
    }
    ::unlink(path_join(it->path, MARK_NAME).c_str());
    ::rmdir(it->path.c_str());
    ::close(it->mark);
    it = g.folders.erase(it);
  }
}

}  // namespace

std::optional<std::string> stage_dir() {
  const std::string d(trim_blanks(env_get(STAGE_DIR_ENV.data()).value_or("")));
  if (d.empty()) return std::nullopt;
  try {
    make_dirs(d);
    return d;
  } catch (const std::system_error& e) {
    elog({std::string(STAGE_DIR_ENV) + "=" + py_repr(d) + " unusable (" + py_error_text(e).message +
          ") \u2014 staging in the default temp dir instead"});
    return std::nullopt;
  }
}

std::string stage_tflite(const std::string& bundle, std::string_view nm, std::string_view data) {
  if (path_is_dir(bundle)) {
    std::string own = path_join(bundle, nm);
    if (path_is_file(own)) return own;
  }
  const std::string dir = stage_dir().value_or(default_temp_dir());
  std::string suffix = "_";
  suffix += path_basename(nm);
  std::string path;
  int fd = -1;
  {
    const std::lock_guard<std::mutex> hold(guard().lock);
    path = path_join(folder_in(dir).path, "tmpXXXXXX" + suffix);
    fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      drop_empty_folders();
      throw_errno(err, path);
    }
    guard().writing = path;
  }
  try {
    write_and_close(fd, path, data);
  } catch (...) {
    const std::lock_guard<std::mutex> hold(guard().lock);
    guard().writing.clear();
    drop_empty_folders();
    throw;
  }
  const std::lock_guard<std::mutex> hold(guard().lock);
  guard().writing.clear();
  host_state().staged.push_back(path);
  return path;
}

void release_staged(std::vector<std::string> paths) {
  const std::lock_guard<std::mutex> hold(guard().lock);
  auto& staged = host_state().staged;
  for (const auto& path : paths) {
    const auto it = std::find(staged.begin(), staged.end(), path);
    if (it == staged.end()) continue;
    // unlink, not std::filesystem::remove: the latter would also delete an empty directory of that name.
    if (::unlink(path.c_str()) != 0) continue;
    staged.erase(it);
  }
  drop_empty_folders();
}

namespace {

void drop_listed() {
  auto& staged = host_state().staged;
  while (!staged.empty()) {
    const std::string path = std::move(staged.back());
    staged.pop_back();
    ::unlink(path.c_str());
  }
  drop_empty_folders();
}

}  // namespace

void drop_staged() {
  const std::lock_guard<std::mutex> hold(guard().lock);
  drop_listed();
}

void drop_staged_for_signal() {
  guard().lock.lock();  // kept until the process ends
  if (!guard().writing.empty()) ::unlink(guard().writing.c_str());
  guard().writing.clear();
  drop_listed();
}

}  // namespace velmora::ostrand
