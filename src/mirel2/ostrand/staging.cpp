#include "mirel2/ostrand/staging.h"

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
#include "common/file_tree.h"
#include "common/marked_folder.h"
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

// A host's staged copies live in a private folder of its own in the staging directory (marked_folder.h): made
// 0700 under an unguessable name, held by its descriptor, locked (flock) from before it is marked until it is
// removed, and marked inside by MARK_NAME, whose first line ties it to that folder and whose further lines
// record each copy this host made there ("copy " + its FileId + " " + its name). The folder goes once no listed
// copy is in it. A host killed before its clean-up leaves the folder with its lock free: the next host that
// stages in that directory removes from it the copies its mark records, then the mark and the folder when
// nothing else is in it. A host killed before its folder is marked leaves an empty folder, which no host can
// tell from a user's and so stays.
constexpr std::string_view FOLDER_PREFIX = "tarnhost-stage-";  // finds candidates; the mark is the proof
constexpr const char* MARK_NAME = ".tarnhost-stage";
constexpr std::string_view MARK_HEAD = "tarnhost staged model copies, removed by the next host once unlocked:";
constexpr std::string_view COPY_LINE = "copy ";

const FolderKind HOSTS{MARK_NAME, MARK_HEAD, [](std::string_view n) { return n.starts_with(FOLDER_PREFIX); }};

struct Copy {
  std::string name;  // in its folder
  FileId id;
};

struct Folder {
  std::string parent;  // the staging directory, as it was given
  std::string path;    // the folder's absolute path, which the staged paths start with
  Fd parent_fd;        // O_PATH
  std::string name;    // its name in the staging directory
  Fd fd;               // locked until the folder is removed
  struct stat st {};
  Fd mark;
  std::vector<Copy> copies;  // what this host made in it and has not removed
};

// Staging, release and the exit hook run on the main thread; the clean-up for a signal runs on the signal
// watcher's thread. This lock orders them, `writing` names the copy stage_tflite is filling (by the name it has,
// or is to have once whole), `folders` are this host's own, and `swept` the staging
// directories it has cleared of dead hosts' folders. Never destroyed: a signal may come while the process's
// static objects go away at exit.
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

// Removes what dead hosts left in the open staging directory `dir`: in each of their folders, the copies its
// mark records, each known by its FileId (never a file of another's, nor one made later on a freed inode
// number); then the mark and the folder, when nothing else is in it.
void sweep_dead_hosts(int dir) {
  sweep_dead_folders(dir, HOSTS, [](int folder, const std::string& body) {
    for (std::size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string_view line = std::string_view(body).substr(at, end - at);
      if (!line.starts_with(COPY_LINE) || line.size() < COPY_LINE.size() + FileId::TEXT_SIZE + 2) continue;
      const std::optional<FileId> id = FileId::parse(line.substr(COPY_LINE.size(), FileId::TEXT_SIZE));
      const std::string name(line.substr(COPY_LINE.size() + FileId::TEXT_SIZE + 1));
      // A copy the dead host made, by what its mark recorded of it, inside its folder whose lock this holds.
      if (id && name.find('/') == std::string::npos && is_file(folder, name, *id)) ::unlinkat(folder, name.c_str(), 0);
    }
  });
}

// This host's folder in `dir`, made (and marked) when it has none there; `dir` is swept first, once. Under
// the guard's lock.
Folder& folder_in(const std::string& dir) {
  StageGuard& g = guard();
  for (Folder& f : g.folders) {
    if (f.parent == dir) return f;
  }
  Folder f;
  f.parent = dir;
  f.parent_fd = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!f.parent_fd.ok()) throw_errno(errno, dir);
  if (g.swept.insert(dir).second) sweep_dead_hosts(f.parent_fd.get());
  for (int tries = 0;; ++tries) {
    const std::optional<std::string> hex = random_hex();
    if (!hex) throw_errno(errno, dir);
    f.name = std::string(FOLDER_PREFIX) + *hex;
    f.path = absolute_path(path_join(dir, f.name));
    struct timespec before {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
    if (::mkdirat(f.parent_fd.get(), f.name.c_str(), 0700) != 0) {
      if (errno == EEXIST && tries < 16) continue;
      throw_errno(errno, f.path);
    }
    f.fd = Fd(::openat(f.parent_fd.get(), f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // No descriptor left, say: the folder made stays, empty, as nothing here can tell it from another's now.
    if (!f.fd.ok() && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) throw_errno(errno, f.path);
    // Another program that moved something onto the new name meanwhile: that is left as it is, and a new
    // folder is made (the one made here stays, empty, where that program put it).
    if (f.fd.ok() && fresh_folder(f.fd.get(), before, /*watched=*/false)) break;
    if (tries == 16) {
      throw std::system_error(EEXIST, std::generic_category(),
                              "cannot make a private folder in " + dir + ": each new name held something else at " +
                                  "once, 17 times (another program moving names there)");
    }
  }
  int err = ::flock(f.fd.get(), LOCK_EX) == 0 && ::fstat(f.fd.get(), &f.st) == 0 ? 0 : errno;
  if (err == 0) {
    f.mark = make_mark(f.fd.get(), MARK_NAME, MARK_HEAD, "");
    if (!f.mark.ok()) err = errno;
  }
  if (err != 0) {
    // Its own, just made and still empty; where another program moved it meanwhile, it stays.
    if (const std::optional<struct stat> now = held_by(f.parent_fd.get(), f.name); now && same_file(*now, f.st)) {
      ::unlinkat(f.parent_fd.get(), f.name.c_str(), AT_REMOVEDIR);
    }
    throw_errno(err, path_join(f.path, MARK_NAME));
  }
  g.folders.push_back(std::move(f));
  return g.folders.back();
}

// Records the copy `c` in its folder's mark: one write of one line, so that a kill leaves it whole or absent.
// Returns 0 or the errno (a copy that is not recorded would be no dead host's to remove).
int record(Folder& f, const Copy& c) {
  const std::string line = std::string(COPY_LINE) + c.id.text() + " " + c.name + "\n";
  return write_all(f.mark.get(), line);
}

// Removes the copy `c` from the folder `f` when its name still holds it: a file of this host's own making,
// known by its FileId, so never another program's file put under that name.
bool remove_copy(const Folder& f, const Copy& c) {
  return is_file(f.fd.get(), c.name, c.id) && ::unlinkat(f.fd.get(), c.name.c_str(), 0) == 0;
}

// The folder and the copy that the staged path `path` is; a null folder when it is none of this host's.
std::pair<Folder*, std::vector<Copy>::iterator> copy_at(const std::string& path) {
  for (Folder& f : guard().folders) {
    if (!path.starts_with(f.path + "/")) continue;
    const std::string name = path.substr(f.path.size() + 1);
    for (auto it = f.copies.begin(); it != f.copies.end(); ++it) {
      if (it->name == name) return {&f, it};
    }
  }
  return {nullptr, {}};
}

// Removes this host's folders that hold no listed copy and no copy being written: the mark first, then the
// folder, then the lock goes. Under the guard's lock; for the clean-up on a
// signal too.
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
    // Its own mark and folder (see remove_marked_folder); a folder that holds anything else stays. The mark is
    // closed first: a FUSE file system keeps an open file that is unlinked under a hidden name until it is
    // closed, and the folder would not be empty.
    it->mark.reset();
    remove_marked_folder(it->parent_fd.get(), it->name, it->fd.get(), it->st, HOSTS);
    it = g.folders.erase(it);
  }
}

// Makes the copy of `data` in the folder `f`, named "tmp" + 8 random hex digits + `suffix`: unnamed while it is
// written where the file system allows it (a failure or a kill then leaves nothing), named at the end. It is
// recorded in the mark before it has a name where its birth time tells it from a later file, else as soon as
// it has one. Returns its path. The guard's lock is held through `hold`, and let go while the data is written.
std::string make_copy(Folder& f, const std::string& suffix, std::string_view data, std::unique_lock<std::mutex>& hold) {
  Copy c;
  Fd file(::openat(f.fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool unnamed = file.ok();
  if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(errno, f.path);
  for (int tries = 0; c.name.empty(); ++tries) {
    const std::optional<std::string> hex = random_hex();
    if (!hex) throw_errno(errno, f.path);
    c.name = "tmp" + hex->substr(0, 8) + suffix;
    if (unnamed) break;
    file = Fd(::openat(f.fd.get(), c.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) {
      if (errno != EEXIST || tries == 16) throw_errno(errno, path_join(f.path, c.name));
      c.name.clear();
    }
  }
  const std::string path = path_join(f.path, c.name);
  const std::optional<FileId> id = file_id(file.get());
  if (!id) throw_errno(errno, path);
  c.id = *id;
  const bool recorded = !unnamed || c.id.born != 0;
  int err = recorded ? record(f, c) : 0;
  // Known while it is written, to the clean-up on a signal, and it keeps its folder from being removed.
  f.copies.push_back(c);
  if (err == 0) {
    guard().writing = path;
    hold.unlock();
    err = write_all(file.get(), data);
    hold.lock();
    guard().writing.clear();
  }
  if (err == 0 && unnamed) err = link_unnamed(file.get(), f.fd.get(), c.name.c_str());
  if (err == 0 && !recorded) err = record(f, c);
  if (err == 0 && ::close(file.release()) != 0) err = errno;
  if (err != 0) {
    remove_copy(f, c);  // a full disk never leaves an unlisted model copy behind
    f.copies.pop_back();
    throw_errno(err, path);
  }
  return path;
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
  std::unique_lock<std::mutex> hold(guard().lock);
  try {
    std::string path = make_copy(folder_in(dir), suffix, data, hold);
    host_state().staged.push_back(path);
    return path;
  } catch (...) {
    drop_empty_folders();
    throw;
  }
}

void release_staged(std::vector<std::string> paths) {
  const std::lock_guard<std::mutex> hold(guard().lock);
  auto& staged = host_state().staged;
  for (const auto& path : paths) {
    const auto it = std::find(staged.begin(), staged.end(), path);
    if (it == staged.end()) continue;
    if (const auto [folder, copy] = copy_at(path); folder) {
      // A copy this host made, only while its name still holds it (never what another program put there).
      if (!remove_copy(*folder, *copy)) continue;
      folder->copies.erase(copy);
    } else if (::unlink(path.c_str()) != 0) {
      // A path listed otherwise, as it is listed (unlink, not std::filesystem::remove: the latter would also
      // delete an empty directory of that name).
      continue;
    }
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
    if (const auto [folder, copy] = copy_at(path); folder) {
      remove_copy(*folder, *copy);  // only while its name still holds it
      folder->copies.erase(copy);
    } else {
      ::unlink(path.c_str());  // a path listed otherwise, as it is listed
    }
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
  if (const auto [folder, copy] = copy_at(guard().writing); folder) remove_copy(*folder, *copy);
  guard().writing.clear();
  drop_listed();
}

}  // namespace velmora::ostrand
