/*
 * Opens folders and reads or replaces files through folder descriptors, so that a symbolic link in
 * a guarded place is refused and not followed. A caller gets a descriptor from open_dir and passes
 * it with a file name to read_file_at or replace_file_at. Something missing is reported as an
 * empty result where nothing was to be created, and other failures as errors. Folders above the
 * guarded part are made by create_private_directories, which works on plain paths and does follow
 * links.
 */
#include "pairing_fs.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_doc.hpp"
#include "nimbolux/crypto/crypto.hpp"

namespace nimbolux::cli::pairing_fs {
namespace fs = std::filesystem;

// The old descriptor is closed before the new one is taken over; the self-check keeps an object
// from closing the descriptor it is about to keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error(int err) { return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")"; }

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_symlink_at(int dirfd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One component below `parent`, never through a link.
Result<UniqueFd, DirError> open_component(int parent, const std::string& name, const fs::path& shown,
                                          bool create) {
  // An existing entry is accepted here whatever it is, because the open below refuses links and
  // anything that is not a folder.
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(DirError{DirStage::Create, Error(os_error(errno)).context("failed to create " + shown.string())});
  int fd = ::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0) {
    // Saved at once, since is_symlink_at makes a system call that can overwrite errno.
    const int err = errno;
    if (err == ENOENT && !create) return UniqueFd();
    // Linux answers ENOTDIR, not ELOOP, for a link opened with both O_DIRECTORY and O_NOFOLLOW, so
    // a second look tells a link from a plain file.
    if (err == ELOOP || (err == ENOTDIR && is_symlink_at(parent, name)))
      return fail(DirError{DirStage::Open, Error("refusing to follow symbolic link " + shown.string())});
    return fail(DirError{DirStage::Open, Error(os_error(err)).context("failed to open " + shown.string())});
  }
  return UniqueFd(fd);
}

}  // namespace

// Splits the path in two. For "/srv/app/.nimbolux/run" the base "/srv/app" is opened normally,
// links included, then ".nimbolux" and "run" are opened one at a time without following links.
// Without a ".nimbolux" component only the last one is guarded. The search runs from the end, so
// the last ".nimbolux" counts.
Result<UniqueFd, DirError> open_dir(const fs::path& dir, bool create) {
  std::vector<fs::path> parts(dir.begin(), dir.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // trailing "/"
  std::size_t guarded = parts.empty() ? 0 : parts.size() - 1;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] == ".nimbolux") {
      guarded = i;
      break;
    }
  }

  fs::path base;
  for (std::size_t i = 0; i < guarded; ++i) base /= parts[i];
  // Happens when the guarded part starts at the first component, as in ".nimbolux/run", which is
  // then opened from the current folder.
  if (base.empty()) base = dir.is_absolute() ? fs::path("/") : fs::path(".");
  if (create) {
    std::error_code ec;
    create_private_directories(base, ec);
    if (ec) return fail(DirError{DirStage::Create, Error(ec.message()).context("failed to create " + base.string())});
  }
  UniqueFd current(::open(base.c_str(), kDirFlags));
  if (!current.valid()) {
    const int err = errno;
    if (err == ENOENT && !create) return UniqueFd();
    return fail(DirError{DirStage::Open, Error(os_error(err)).context("failed to open " + base.string())});
  }

  // Used only for error messages; the opening itself goes from descriptor to descriptor.
  fs::path shown = base;
  for (std::size_t i = guarded; i < parts.size(); ++i) {
    shown /= parts[i];
    auto next = open_component(current.get(), parts[i].string(), shown, create);
    if (!next) return fail(std::move(next).error());
    if (!next->valid()) return UniqueFd();
    // The move closes the parent folder's descriptor, so only one level stays open.
    current = std::move(*next);
  }
  return current;
}

Result<std::optional<std::string>> read_file_at(int dirfd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the file type check below
  // then refuses the pipe.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail("refusing to follow symbolic link");
    return fail(os_error(errno));
  }
  struct stat st{};
  // The checks look at the opened descriptor and not at the name, so they apply to the very file
  // that is read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // The folder may sit in a project another user can write to: only what
  // this user wrote is taken, and never more than a kept file can hold.
  if (st.st_uid != ::geteuid()) return fail("not owned by the current user");
  if (static_cast<std::uint64_t>(st.st_size) > json::kStateFileLimit) return fail("file is too large");
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading because the file may have grown since fstat.
    if (text.size() > json::kStateFileLimit) return fail("file is too large");
  }
  return std::optional<std::string>(std::move(text));
}

namespace {

// Removes the temporary file on each early return. It borrows dirfd, which must stay open until
// this object is gone.
struct TempFile {
  int dirfd;
  std::string name;
  bool keep = false;
  ~TempFile() {
    if (!keep) ::unlinkat(dirfd, name.c_str(), 0);
  }
};

Unexpected<WriteError> write_failure(WriteStage stage, int err) {
  return fail(WriteError{stage, os_error(err)});
}

}  // namespace

// Writes a temporary file in the same folder and renames it over the target, so a reader finds
// either the old content or the new, and a failure before the rename leaves the old file as it
// was. A link at the target name is itself replaced, not followed.
Result<void, WriteError> replace_file_at(int dirfd, const std::string& name,
                                         std::span<const std::uint8_t> data, mode_t mode) {
  // An unpredictable name: nobody can plant the temporary file in advance.
  std::uint8_t salt[6];
  crypto::random_bytes(salt);
  static const char* digits = "0123456789abcdef";
  std::string temp_name = name + ".tmp-";
  for (auto b : salt) {
    temp_name.push_back(digits[b >> 4]);
    temp_name.push_back(digits[b & 15]);
  }

  UniqueFd fd(::openat(dirfd, temp_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return write_failure(WriteStage::Write, errno);
  // Set up only after the exclusive open succeeded, so a file that already had this name is never
  // deleted.
  TempFile temp{dirfd, temp_name};

  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failure(WriteStage::Write, errno);
    }
    if (n == 0) return fail(WriteError{WriteStage::Write, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode, never widened it; make it exact.
  if (::fchmod(fd.get(), mode) != 0) return write_failure(WriteStage::Permissions, errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return write_failure(WriteStage::Write, errno);
  // Ownership is given up first so that the destructor does not close the descriptor again. The
  // result matters because close can report a late write error.
  if (::close(fd.release()) != 0) return write_failure(WriteStage::Write, errno);
  if (::renameat(dirfd, temp_name.c_str(), dirfd, name.c_str()) != 0)
    return write_failure(WriteStage::Write, errno);
  temp.keep = true;
  return {};
}

// Walks up to the nearest existing ancestor, then creates the missing folders from the outside in.
// If only "/a" exists, "/a/b/c" collects "/a/b/c" and "/a/b" and creates them in reverse. Folders
// already present keep their mode.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return;
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so the walk would not end there without this; a relative path
    // ends when its parent is empty.
    if (p == p.parent_path()) break;
  }
  if (ec) return;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // A trailing slash also leads here: "a/b/" is collected as "a/b/" and "a/b", and the second
      // mkdir finds the folder just made.
      if (errno == EEXIST) continue;  // made by someone else meanwhile
      ec = std::error_code(errno, std::generic_category());
      return;
    }
    // mkdir takes the umask off the mode; the folder is made private exactly.
    if (::chmod(it->c_str(), 0700) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return;
    }
  }
}

}  // namespace nimbolux::cli::pairing_fs
