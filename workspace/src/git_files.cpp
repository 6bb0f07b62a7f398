/*
 * Checks and removes a path given as text under a project root, and keeps a commit message in a
 * temporary file. Checking and removing both go through locate, which vets the text, opens the
 * parent folder beneath the root and searches a folder's tree for repositories. Removal then works
 * from the parent descriptor and name that locate returned, so the path is not resolved a second
 * time. Low helpers report plain errno values, which become a RemovalError further up. No git
 * command runs here, so whether a path is untracked is not decided in this code.
 */
#include "nimbolux/workspace/git_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

namespace {

// A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

namespace {

using Kind = RemovalError::Kind;

// err stays 0 when a rule refuses the path; Kind::system carries the errno of the failed call.
Unexpected<RemovalError> refused(Kind kind, int err = 0) { return fail(RemovalError{kind, err}); }

struct FolderCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entries of the folder open as `fd` but "." and "..", read through a
// duplicate so that `fd` stays usable.
Result<std::vector<std::string>, int> entries_of(int fd) {
  // The duplicate shares its read offset with fd, hence the rewind below: an earlier listing
  // through fd would otherwise leave this one starting at the end.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(errno);
  std::unique_ptr<DIR, FolderCloser> d(::fdopendir(dup));
  if (!d) {
    // Saved first, because close may overwrite errno. A failed fdopendir has not taken the
    // descriptor over, so it is closed by hand.
    const int e = errno;
    ::close(dup);
    return fail(e);
  }
  ::rewinddir(d.get());
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return fail(errno);
      return out;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
}

// A folder opened by name under its parent, never through a link.
Result<UniqueFd, int> open_child_dir(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return UniqueFd(fd);
}

// A folder laid out as a bare repository: its history lives right there.
bool is_bare_repository(const std::vector<std::string>& names) {
  // Goes by names alone and needs all three: a folder with just HEAD and refs does not count.
  bool head = false, objects = false, refs = false;
  for (const auto& name : names) {
    head = head || name == "HEAD";
    objects = objects || name == "objects";
    refs = refs || name == "refs";
  }
  return head && objects && refs;
}

// Refuses a folder that is a bare repository or holds one, or a ".git"
// entry, at any depth.
Result<void, RemovalError> check_tree(int dir_fd) {
  auto names = entries_of(dir_fd);
  if (!names) return refused(Kind::system, names.error());
  if (is_bare_repository(*names)) return refused(Kind::repository);
  for (const auto& name : *names) {
    // Matches the name whatever its type, so a ".git" file, as linked worktrees have, refuses the
    // tree too.
    if (name == ".git") return refused(Kind::repository);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return refused(Kind::system, errno);
    }
    // The stat does not follow links, so a link to a folder is skipped here and its target is
    // never searched.
    if (!S_ISDIR(st.st_mode)) continue;
    auto child = open_child_dir(dir_fd, name);
    if (!child) {
      if (child.error() == ENOENT) continue;
      return refused(Kind::system, child.error());
    }
    NIMBOLUX_CHECK(check_tree(child->get()));
  }
  return {};
}

// Removes `name` under the folder `parent`: a folder after its contents,
// anything else (a link included) by unlinking the name.
int remove_entry(int parent, const std::string& name) {
  // Opening decides what the entry is, with no separate stat beforehand that could be out of date
  // by the time of removal.
  auto child = open_child_dir(parent, name);
  if (!child) {
    // Not a folder (any more): a file, a link or a socket goes as a name.
    if (child.error() == ENOTDIR || child.error() == ELOOP) {
      return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    return child.error() == ENOENT ? 0 : child.error();
  }
  auto names = entries_of(child->get());
  if (!names) return names.error();
  for (const auto& n : *names) {
    // The first failure ends the walk; entries already removed stay removed.
    if (int e = remove_entry(child->get(), n)) return e;
  }
  // AT_REMOVEDIR removes only an empty folder, so an entry added since the listing makes this
  // fail.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// What locate found: an owned descriptor of the parent folder, the last path component, and its
// type at that moment.
struct Target {
  UniqueFd parent;
  std::string name;
  bool is_dir = false;
};

// Checks the path and opens its parent beneath the folder open as root_fd
// (canonical path root).
Result<Target, RemovalError> locate(int root_fd, const std::filesystem::path& root, std::string_view path) {
  // A NUL would cut the name short once it is passed as a C string, so a different path would be
  // acted on.
  if (path.find('\0') != std::string_view::npos || (!path.empty() && path.front() == '/')) {
    return refused(Kind::outside);
  }
  std::vector<std::string_view> parts;
  // Empty and "." parts are dropped: "a//./b/" leaves a and b. Any ".." is refused, even in
  // "a/../b", which would stay inside.
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part == "..") return refused(Kind::outside);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // Reached by "", "." and "./", which all name the root itself.
  if (parts.empty()) return refused(Kind::project_root);
  for (auto part : parts) {
    if (part == ".git") return refused(Kind::repository);
  }

  // All parts but the last: "a/b/c" gives "a/b", and "c" gives an empty text.
  std::string parent_text;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent_text += '/';
    parent_text += parts[i];
  }
  Target t;
  auto parent = open_beneath(root_fd, root, parent_text, O_RDONLY | O_DIRECTORY);
  // EXDEV is taken to mean that the path leads out of the root, so it is reported as a rule with
  // no errno.
  if (!parent) return refused(parent.error() == EXDEV ? Kind::outside : Kind::system, parent.error() == EXDEV ? 0 : parent.error());
  t.parent = std::move(parent).value();
  t.name = std::string(parts.back());
  struct stat st {};
  if (::fstatat(t.parent.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refused(Kind::system, errno);
  t.is_dir = S_ISDIR(st.st_mode);
  if (t.is_dir) {
    auto dir = open_child_dir(t.parent.get(), t.name);
    if (!dir) return refused(Kind::system, dir.error());
    NIMBOLUX_CHECK(check_tree(dir->get()));
  }
  return t;
}

// The root opened by its path, for callers without a handle of it.
Result<UniqueFd, RemovalError> open_root(const std::filesystem::path& root) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return refused(Kind::system, errno);
  return fd;
}

// For anything but a folder, a name that is already gone is an error here, while remove_entry
// counts it as done.
Result<void, RemovalError> remove_target(const Target& target) {
  const int e = target.is_dir ? remove_entry(target.parent.get(), target.name)
                              : (::unlinkat(target.parent.get(), target.name.c_str(), 0) == 0 ? 0 : errno);
  if (e != 0) return refused(Kind::system, e);
  return {};
}

}  // namespace

// The located target is dropped, closing its descriptor. The answer holds for this moment only,
// which is why removal runs locate again.
Result<void, RemovalError> check_untracked_path(const std::filesystem::path& root, std::string_view path) {
  const auto fd = NIMBOLUX_TRY(open_root(root));
  NIMBOLUX_CHECK(locate(fd.get(), root, path));
  return {};
}

Result<void, RemovalError> remove_untracked_path(const std::filesystem::path& root, std::string_view path) {
  const auto fd = NIMBOLUX_TRY(open_root(root));
  return remove_target(NIMBOLUX_TRY(locate(fd.get(), root, path)));
}

Result<void, RemovalError> check_untracked_path(const ProjectRoot& root, std::string_view path) {
  if (root.fd() < 0) return refused(Kind::system, ENOENT);
  NIMBOLUX_CHECK(locate(root.fd(), root.root(), path));
  return {};
}

// Starts from the handle the root already holds, so the root's own path is not looked up again.
Result<void, RemovalError> remove_untracked_path(const ProjectRoot& root, std::string_view path) {
  if (root.fd() < 0) return refused(Kind::system, ENOENT);
  return remove_target(NIMBOLUX_TRY(locate(root.fd(), root.root(), path)));
}

// path_ is empty until write has created a file, so an unused object unlinks nothing.
CommitMessageFile::~CommitMessageFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void, int> CommitMessageFile::write(std::string_view message) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.value());
  std::string name = (dir / ("nimbolux-workspace-commit-" + std::to_string(unix_nanos()) + "-XXXXXX.txt")).string();
  // The 4 is the length of ".txt"; the six X's must stand right before it and are replaced in
  // place, so name then holds the real path.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // Set before the first byte is written, so the destructor also removes a file left half written.
  path_ = name;
  int err = 0;
  for (std::size_t done = 0; done < message.size() && err == 0;) {
    const auto n = ::write(fd, message.data() + done, message.size() - done);
    if (n > 0) {
      // A write may take only part: if 6 of 10 bytes go out, the next call sends 4 from offset 6.
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 sets no errno; EIO ends the loop instead of retrying forever.
      err = n < 0 ? errno : EIO;
    }
  }
  // Close can report a delayed write error, but an earlier error is kept in preference to it.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return fail(err);
  return {};
}

}  // namespace nimbolux::workspace
