/*
 * Decides which links may be opened, hands an allowed one to an opener program, and saves text to
 * paths that were granted beforehand. A link must pass the policy before a process is started. A
 * save uses up one grant, writes a temporary file beside the target and renames it into place only
 * after the data has been flushed, so a failure before the rename leaves an existing target as it
 * was. The grants are shared under a mutex.
 */
#include "nimbolux/desktop/files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "nimbolux/protocol/utf8_text.hpp"

extern char** environ;

namespace nimbolux::desktop {
namespace fs = std::filesystem;

namespace {
// Blanks and control characters are never part of a link we open.
bool has_blank_or_control(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and count as
    // blanks.
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}
}  // namespace

bool external_link_allowed(std::string_view uri) {
  std::string_view rest;
  if (uri.starts_with("https://")) {
    rest = uri.substr(8);
  } else if (uri.starts_with("http://")) {
    rest = uri.substr(7);
  } else {
    return false;
  }
  if (has_blank_or_control(uri)) return false;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  return !host.empty() && host[0] != ':';
}

bool url_allowed(const UrlPolicy& policy, std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return false;
  if (has_blank_or_control(url)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  for (const auto& h : policy.allowed_url_hosts)
    if (host == h) return true;
  for (const auto& u : policy.allowed_exact_urls)
    if (url == u) return true;
  return false;
}

Result<void> open_url(const UrlPolicy& policy, const std::string& opener, const std::string& url) {
  if (!url_allowed(policy, url)) return fail("blocked url");
  char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(protocol::text::os_error_text(rc));
  std::thread([pid] {
    int status = 0;
    // Waiting on a detached thread reaps the child, so it doesn't stay a zombie and the caller
    // isn't held up until the opener exits.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void SaveGrants::grant(fs::path path) {
  std::lock_guard lock(mutex_);
  paths_.push_back(std::move(path));
}

bool SaveGrants::take(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto it = std::find(paths_.begin(), paths_.end(), path);
  if (it == paths_.end()) return false;
  // One entry goes per call, so a path granted twice can be taken twice.
  paths_.erase(it);
  return true;
}

Result<void> write_text_file(SaveGrants& grants, const std::string& path, std::string_view contents) {
  if (!grants.take(fs::path(path))) return fail("the path was not chosen in the save dialog");
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The same directory keeps both names on one file system, which rename() needs to replace the
  // target in one step.
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(protocol::text::os_error_text(errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(protocol::text::os_error_text(err));
  };
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // A replaced file keeps its mode; a new one is readable like any saved document.
  struct stat old {};
  ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    // Saved first, because unlink() may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(protocol::text::os_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(protocol::text::os_error_text(err));
  }
  return {};
}

}  // namespace nimbolux::desktop
