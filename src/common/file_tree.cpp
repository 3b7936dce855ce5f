/*
 * Walks folder trees through descriptors opened relative to their parent folder, never by full
 * path, so deleting contents, totalling file sizes, finding a file by device and inode, and
 * testing whether a folder lies under another all act on what was opened rather than on what a
 * name holds later. Each public function opens the top folder, hands it to a recursive helper, and
 * swallows any exception so that it can stay noexcept. Every helper lists a folder once through
 * names_in before acting on its names. HeldFile keeps an O_PATH descriptor together with the stat
 * taken from it when it was opened.
 */
#include "common/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"

namespace velmora {
namespace {

// O_NOFOLLOW makes openat fail on a symbolic link, so a link to a folder is never entered;
// O_DIRECTORY makes it fail on anything that is not a folder.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than any real tree: a folder mounted inside itself would otherwise be searched without end.
constexpr int MAX_SEARCH_DEPTH = 64;

// Names are gathered before anything is deleted, so the listing never runs over a folder that changes under it.
void remove_inside(int dfd) {
  // Each subfolder is emptied before its own unlinkat with AT_REMOVEDIR, because rmdir takes only
  // an empty folder; any failure is passed over, so a folder that keeps a name stays too.
  for (const std::string& name : names_in(dfd)) {
    struct stat st;
    // A name removed since the listing was taken is skipped.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const Fd sub(::openat(dfd, name.c_str(), DIR_FLAGS));
      if (sub.ok()) remove_inside(sub.get());
      ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dfd, name.c_str(), 0);
    }
  }
}

std::int64_t bytes_below(int dfd) {
  std::int64_t total = 0;
  for (const std::string& name : names_in(dfd)) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const Fd sub(::openat(dfd, name.c_str(), DIR_FLAGS));
      if (sub.ok()) total += bytes_below(sub.get());
      continue;
    }
    struct stat target;
    // A link is measured by its own size, except that a link whose target is a folder counts
    // nothing: a 100-byte file plus a link of 8 bytes to a file gives 108.
    if (S_ISLNK(st.st_mode) && ::fstatat(dfd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      continue;  // a link to a folder is a folder of the walk that is not entered
    }
    total += st.st_size;
  }
  return total;
}

std::optional<std::string> find_below(int dfd, const std::filesystem::path& at, dev_t dev, ino_t ino, int depth) {
  for (const std::string& name : names_in(dfd)) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Top call is depth 0, so folders 64 levels down are not entered, though files beside them
      // are still compared.
      if (depth == MAX_SEARCH_DEPTH) continue;
      const Fd sub(::openat(dfd, name.c_str(), DIR_FLAGS));
      if (!sub.ok()) continue;
      if (auto found = find_below(sub.get(), at / name, dev, ino, depth + 1)) return found;
      continue;
    }
    // For a link, st is overwritten with its target's stat, so the target's device and inode are
    // compared; a dangling link is skipped.
    if (S_ISLNK(st.st_mode) && ::fstatat(dfd, name.c_str(), &st, 0) != 0) continue;
    if (st.st_dev == dev && st.st_ino == ino) return (at / name).string();
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  // Opened afresh: the listing's position is its own, and an O_PATH descriptor cannot be listed.
  Fd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.ok()) return names;
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return names;
  // Released only once fdopendir has succeeded, since closedir then closes it; before that, copy
  // still closes it on failure.
  copy.release();  // the listing owns it now
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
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

void remove_tree(const std::string& path) noexcept {
  try {
    {
      // Inner scope closes top before rmdir.
      const Fd top(::open(path.c_str(), DIR_FLAGS));
      if (!top.ok()) return;
      remove_inside(top.get());
    }
    ::rmdir(path.c_str());
  } catch (...) {  // only allocation can throw here
  }
}

void remove_below(int folder_fd) noexcept {
  try {
    remove_inside(folder_fd);
  } catch (...) {
  }
}

std::int64_t tree_bytes(const std::string& path) noexcept {
  try {
    const Fd top(::open(path.c_str(), DIR_FLAGS));
    return top.ok() ? bytes_below(top.get()) : 0;
  } catch (...) {
    return 0;
  }
}

std::optional<std::string> find_in_tree(int folder_fd, const std::string& shown, dev_t dev, ino_t ino) noexcept {
  try {
    const Fd top(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return top.ok() ? find_below(top.get(), shown, dev, ino, 0) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

bool folder_within(int folder_fd, dev_t dev, ino_t ino) noexcept {
  struct stat st;
  if (::fstat(folder_fd, &st) != 0) return false;
  Fd here;
  for (;;) {
    if (st.st_dev == dev && st.st_ino == ino) return true;
    // The first step opens ".." of folder_fd, each later one the ".." of the last parent; moving
    // up into here closes the previous parent.
    Fd up(::openat(here.ok() ? here.get() : folder_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent;
    if (!up.ok() || ::fstat(up.get(), &parent) != 0) return false;
    if (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino) return false;  // the root is its own parent
    here = std::move(up);
    st = parent;
  }
}

// No O_NOFOLLOW, so a link is followed; the stat comes from the descriptor, so it describes what
// was actually opened.
std::shared_ptr<const HeldFile> HeldFile::open(int at, const std::string& path) {
  Fd fd(::openat(at, path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return nullptr;
  return std::shared_ptr<const HeldFile>(new HeldFile(std::move(fd), st));
}

bool HeldFile::is(const struct stat& st) const {
  return st.st_dev == st_.st_dev && st.st_ino == st_.st_ino && (st.st_mode & S_IFMT) == (st_.st_mode & S_IFMT);
}

}  // namespace velmora
