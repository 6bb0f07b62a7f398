/*
 * Turns paths relative to a project into open descriptors or canonical paths, and refuses those
 * that lead outside the root. lexical_path rejects bad spellings first, without touching the disk;
 * resolve then canonicalizes and compares, while open has the kernel keep the walk beneath the
 * root's descriptor. Inside, failures travel as errno values, with EXDEV standing for a way out,
 * and the ProjectRoot methods turn them into workspace errors. The root must itself be free of
 * links, since canonical paths are compared with it component by component.
 */
#include "nimbolux/workspace/project_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::workspace {

using protocol::WorkspaceErrorCode;

WorkspaceServiceError WorkspaceServiceError::io(int err) {
  switch (err) {
    case ENOENT:
      return {"path was not found", false, WorkspaceErrorCode::not_found};
    case EACCES:
    case EPERM:
      return {"permission denied", false, WorkspaceErrorCode::permission_denied};
    default:
      return {"workspace I/O failed", true, WorkspaceErrorCode::internal};
  }
}

WorkspaceServiceError WorkspaceServiceError::outside_project() {
  return {"path is outside the current project", false, WorkspaceErrorCode::path_outside_project};
}

WorkspaceServiceError WorkspaceServiceError::invalid_request(std::string message) {
  return {std::move(message), false, WorkspaceErrorCode::invalid_request};
}

// Compares whole components, not characters: with root /srv/app, the path /srv/app/src is within
// and /srv/apple is not. The root counts as within itself. Nothing is normalized here, so ".." is
// compared like an ordinary name.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// realpath follows every link and needs the whole path to exist, so a missing component gives
// ENOENT. It allocates its result with malloc, hence free as the deleter.
Result<std::filesystem::path, int> canonicalize(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail(errno);
  return std::filesystem::path(resolved.get());
}

namespace {

// glibc 2.36 has no wrapper for it.
int openat2_retrying(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  // EINTR is retried without a limit, EAGAIN only until attempt reaches 16; errno is left for the
  // caller.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the walk; the kernel asks for a retry.
    if ((errno == EAGAIN && attempt < 16) || errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

Result<UniqueFd, int> open_beneath(int dir_fd, const std::filesystem::path& dir_path, std::string_view rel, int flags,
                                   bool follow_last) {
  if (rel.find('\0') != std::string_view::npos) return fail(EINVAL);
  if (!follow_last) flags |= O_NOFOLLOW;
  const std::string first = rel.empty() ? std::string(".") : std::string(rel);
  const int fd = openat2_retrying(dir_fd, first.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return UniqueFd(fd);
  // Only EXDEV earns a second try; a missing file or refused access is final.
  if (errno != EXDEV) return fail(errno);
  // An absolute link (or a way out): where does the path really end? When
  // that is inside, open it by its link-free name, refusing any link met on
  // the way, so a swap in between fails instead of leading out.
  std::filesystem::path wanted = dir_path / first;
  std::filesystem::path last;
  // The last component is kept out of the canonicalization, which would follow it if it were a
  // link, and is put back afterwards.
  if (!follow_last) {
    last = wanted.filename();
    wanted = wanted.parent_path();
  }
  auto canonical = canonicalize(wanted);
  if (!canonical) return fail(canonical.error());
  if (!is_within(*canonical, dir_path)) return fail(EXDEV);
  // With dir_path /srv/app and a link docs to /srv/app/doc/v2, inside becomes doc/v2.
  std::filesystem::path inside = canonical->lexically_relative(dir_path);
  if (!last.empty()) inside /= last;
  const std::string second = inside.empty() ? std::string(".") : inside.string();
  const int again = openat2_retrying(dir_fd, second.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (again >= 0) return UniqueFd(again);
  // A link met on this second walk is reported as a way out, just like EXDEV.
  if (errno == ELOOP) return fail(EXDEV);
  return fail(errno);
}

Result<std::filesystem::path, int> descriptor_path(int fd) {
  return canonicalize("/proc/self/fd/" + std::to_string(fd));
}

// A failed open raises nothing here: fd_ stays empty and open later answers that the path was not
// found.
ProjectRoot::ProjectRoot(std::filesystem::path root) : root_(std::move(root)) {
  const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) fd_ = std::make_shared<const UniqueFd>(fd);
}

WorkspaceResult<UniqueFd> ProjectRoot::open(std::string_view path, int flags) const {
  NIMBOLUX_CHECK(lexical_path(path));
  if (!fd_) return fail(WorkspaceServiceError::io(ENOENT));
  auto opened = open_beneath(fd_->get(), root_, path, flags);
  if (!opened) {
    if (opened.error() == EXDEV) return fail(WorkspaceServiceError::outside_project());
    return fail(WorkspaceServiceError::io(opened.error()));
  }
  return std::move(opened).value();
}

WorkspaceResult<std::filesystem::path> ProjectRoot::lexical_path(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return fail(WorkspaceServiceError::outside_project());
  if (!path.empty() && path.front() == '/') return fail(WorkspaceServiceError::outside_project());
  // For "a/.." the loop sees "a", then "..", and refuses; "a..b" is one component and passes.
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return fail(WorkspaceServiceError::outside_project());
    start = end + 1;
  }
  // Joined as written: an empty path gives the root with a trailing separator.
  return root_ / std::string(path);
}

// Needs an existing path, unlike lexical_path. Links are followed first and the place they end at
// is what must lie within the root.
WorkspaceResult<std::filesystem::path> ProjectRoot::resolve(std::string_view path) const {
  auto candidate = NIMBOLUX_TRY(lexical_path(path));
  auto canonical = canonicalize(candidate);
  if (!canonical) return fail(WorkspaceServiceError::io(canonical.error()));
  if (!is_within(*canonical, root_)) return fail(WorkspaceServiceError::outside_project());
  return std::move(canonical).value();
}

std::string project_id_for(const std::filesystem::path& canonical) {
  const std::string text = protocol::text::to_utf8_lossy(canonical.native());
  const auto digest =
      crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  // Half of the digest is used: 16 bytes at two hex digits each fill the 32 characters, a byte
  // 0xa7 giving "a7".
  for (std::size_t i = 0; i < 16; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

}  // namespace nimbolux::workspace
