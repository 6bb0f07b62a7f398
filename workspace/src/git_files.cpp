#include "nimbolux/workspace/git_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

namespace {

std::uint64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

Result<void, RemovalError> remove_untracked_path(const std::filesystem::path& root, std::string_view path) {
  using Kind = RemovalError::Kind;
  if (path.find('\0') != std::string_view::npos || (!path.empty() && path.front() == '/')) {
    return fail(RemovalError{Kind::outside, 0});
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part == "..") return fail(RemovalError{Kind::outside, 0});
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return fail(RemovalError{Kind::project_root, 0});

  std::string parent_text;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent_text += '/';
    parent_text += parts[i];
  }
  const auto parent = canonicalize(root / parent_text);
  if (!parent) return fail(RemovalError{Kind::system, parent.error()});
  if (!is_within(*parent, root)) return fail(RemovalError{Kind::outside, 0});
  const auto target = *parent / std::string(parts.back());

  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return fail(RemovalError{Kind::system, errno});
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    // remove_all removes links found inside the tree, never what they point at.
    std::filesystem::remove_all(target, ec);
  } else if (::unlink(target.c_str()) != 0) {
    ec.assign(errno, std::generic_category());
  }
  if (ec) return fail(RemovalError{Kind::system, ec.value()});
  return {};
}

CommitMessageFile::~CommitMessageFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void, int> CommitMessageFile::write(std::string_view message) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.value());
  std::string name = (dir / ("nimbolux-workspace-commit-" + std::to_string(unix_nanos()) + "-XXXXXX.txt")).string();
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail(errno);
  path_ = name;
  int err = 0;
  for (std::size_t done = 0; done < message.size() && err == 0;) {
    const auto n = ::write(fd, message.data() + done, message.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EIO;
    }
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return fail(err);
  return {};
}

}  // namespace nimbolux::workspace
