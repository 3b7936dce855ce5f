// Marked folders of a program's own and the sweep of dead owners' folders; see marked_folder.h.
#include "common/marked_folder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/file_tree.h"

namespace velmora {
namespace {

constexpr std::size_t FIELD = 20;
// More than any owner records: a mark that declares a larger size is not read.
constexpr off_t MARK_LIMIT = 65536;

std::string field(std::uint64_t n) {
  char text[FIELD + 1];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(n));
  return std::string(text, FIELD);
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  if (text.size() != FIELD || std::from_chars(text.data(), text.data() + FIELD, n).ptr != text.data() + FIELD) {
    return std::nullopt;
  }
  return n;
}

std::string first_line(std::string_view head, ino_t folder) { return std::string(head) + " " + field(folder) + "\n"; }

std::optional<FileId> id_of(int at, const char* name, int flags) {
  struct statx sx {};
  if (::statx(at, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
    // A policy that refuses statx (ENOSYS, EPERM): the inode number alone, as where no birth time is kept.
    struct stat st {};
    if ((errno != ENOSYS && errno != EPERM) || ::fstatat(at, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    return FileId{st.st_ino, 0};
  }
  FileId id{sx.stx_ino, 0};
  if (sx.stx_mask & STATX_BTIME) {
    id.born = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
  }
  return id;
}

}  // namespace

std::string FileId::text() const { return field(ino) + "." + field(born); }

std::optional<FileId> FileId::parse(std::string_view text) {
  if (text.size() != TEXT_SIZE || text[FIELD] != '.') return std::nullopt;
  const auto ino = number(text.substr(0, FIELD)), born = number(text.substr(FIELD + 1));
  if (!ino || !born) return std::nullopt;
  return FileId{*ino, *born};
}

std::optional<FileId> file_id(int fd) { return id_of(fd, "", AT_EMPTY_PATH); }

std::optional<FileId> file_id_at(int folder, const std::string& name) { return id_of(folder, name.c_str(), 0); }

bool keeps_owner_and_mode(int fd) {
  // The kinds that may not: their numbers as statfs gives them (some not in every kernel's headers).
  constexpr unsigned long WITHOUT[] = {
      MSDOS_SUPER_MAGIC, 0x2011BAB0 /* exFAT */, 0x5346544E /* NTFS */,  0x7366746E /* ntfs3 */,
      0xFF534D42 /* CIFS */, 0xFE534D42 /* SMB2 */, SMB_SUPER_MAGIC,       0x65735546 /* FUSE */,
      0x786F4256 /* vboxsf */};
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  for (const unsigned long kind : WITHOUT) {
    if (static_cast<unsigned long>(fs.f_type) == kind) return false;
  }
  return true;
}

bool of_this_user(const struct stat& st, int on) { return st.st_uid == ::geteuid() || !keeps_owner_and_mode(on); }

bool private_to_user(const struct stat& st, int on) {
  return (st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) || !keeps_owner_and_mode(on);
}

bool fresh_folder(int fd, const struct timespec& made_after, bool watched) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_user(st, fd) || !names_in(fd).empty()) {
    return false;
  }
  if (watched) return true;
  const std::optional<FileId> id = file_id(fd);
  return !id || id->born == 0 || id->born / 1000000000u + 1 >= static_cast<std::uint64_t>(made_after.tv_sec);
}

bool is_file(int folder, const std::string& name, const FileId& id) {
  struct stat st {};
  if (id.ino == 0 || ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !of_this_user(st, folder)) {
    return false;
  }
  const std::optional<FileId> now = file_id_at(folder, name);
  return now && *now == id;
}

int link_unnamed(int fd, int folder, const char* name, bool through_proc) {
  if (!through_proc) {
    if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
  }
  // /proc/self/fd is the same file to anyone: no capability needed.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

std::size_t mark_body_at(std::string_view head) { return head.size() + 1 + FIELD + 1; }

Fd make_mark(int folder, const char* mark_name, std::string_view head, std::string_view body) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return Fd();
  const std::string text = first_line(head, st.st_ino) + std::string(body);
  // Whole or not at all: written unnamed, then named.
  Fd mark(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (mark.ok()) {
    int e = write_all(mark.get(), text);
    if (e == 0) e = link_unnamed(mark.get(), folder, mark_name);
    if (e == 0) return mark;
    errno = e;
    return Fd();
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fd();
  mark = Fd(::openat(folder, mark_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!mark.ok()) return mark;
  if (const int e = write_all(mark.get(), text)) {
    ::unlinkat(folder, mark_name, 0);  // its own, made just now in its own folder
    errno = e;
    return Fd();
  }
  return mark;
}

std::optional<std::string> read_mark(int folder, const char* mark_name, std::string_view head) {
  struct stat dir {}, st {};
  if (::fstat(folder, &dir) != 0) return std::nullopt;
  const Fd fd(::openat(folder, mark_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Its own regular file with one link: a hard link to a file elsewhere is no mark.
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !of_this_user(st, fd.get()) ||
      st.st_nlink != 1 || st.st_size > MARK_LIMIT) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  // Tied to the folder it is in by that folder's own inode number.
  const std::string first = first_line(head, dir.st_ino);
  if (!text.starts_with(first)) return std::nullopt;
  return text.substr(first.size());
}

std::optional<std::string> back_under(int shared, const std::string& name, const struct stat& st) {
  for (int tries = 0; tries < 200; ++tries) {
    struct stat now {};
    const bool held = ::fstatat(shared, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (held && same_file(now, st)) return name;
    const std::optional<std::string> moved = name_of(shared, st);
    if (!moved) continue;  // a listing can miss a name that moves while it is read
    ::renameat2(shared, moved->c_str(), shared, name.c_str(), held ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  }
  return name_of(shared, st);
}

bool remove_marked_folder(int shared, const std::string& name, int fd, const struct stat& st, const FolderKind& kind) {
  for (const std::string& left : names_in(fd)) {
    if (left != kind.mark_name) return false;  // not the owner's: left where it is, and the folder with it
  }
  const std::optional<std::string> body = read_mark(fd, kind.mark_name, kind.head);
  const auto gone = [&] {
    struct stat now {};
    return ::fstat(fd, &now) != 0 || now.st_nlink == 0;
  };
  ::unlinkat(fd, kind.mark_name, 0);  // the owner's mark, inside its own folder
  // Under a name that no program can have known, nor tell for an owner's by its shape: one aimed at the
  // owner's names misses the rmdir.
  std::string at = name;
  if (const std::optional<std::string> hex = random_hex()) {
    const std::string fresh = "." + *hex;  // fresh_named
    if (::renameat2(shared, name.c_str(), shared, fresh.c_str(), RENAME_NOREPLACE) == 0) at = fresh;
  }
  // The one removal by a name in the shared folder, just after seeing that the name holds this folder. Tried
  // once: each further try would be one more chance for a process at work on these names.
  if (const std::optional<struct stat> now = held_by(shared, at); now && same_file(*now, st)) {
    ::unlinkat(shared, at.c_str(), AT_REMOVEDIR);
  }
  if (gone()) return true;
  // Moved by a process at work on these names: back under the fresh name, where nothing points at it (what
  // that process put there goes back where it had moved the folder), and marked again for a later sweep.
  back_under(shared, at, st);
  if (body) make_mark(fd, kind.mark_name, kind.head, *body);
  return false;
}

void sweep_dead_folders(int shared, const FolderKind& kind,
                        const std::function<void(int folder, const std::string& body)>& clear) {
  for (const std::string& name : names_in(shared)) {
    if (!kind.named_like(name) && !fresh_named(name)) continue;
    struct stat named {}, st {};
    if (::fstatat(shared, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
        !private_to_user(named, shared)) {
      continue;
    }
    const Fd fd(::openat(shared, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !same_file(st, named) ||
        !read_mark(fd.get(), kind.mark_name, kind.head) || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;  // no owner's, or a live owner's
    }
    // Read again under the lock: its owner may have recorded more before it went.
    const std::optional<std::string> body = read_mark(fd.get(), kind.mark_name, kind.head);
    if (!body) continue;
    clear(fd.get(), *body);
    // Only when nothing but the mark is left: anything else stays where it is, and the folder with it.
    remove_marked_folder(shared, name, fd.get(), st, kind);
  }
}

bool fresh_named(std::string_view name) {
  return name.size() == 17 && name[0] == '.' &&
         name.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
}

std::optional<std::string> random_hex() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  std::string hex;
  char two[3];
  for (const unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace velmora
