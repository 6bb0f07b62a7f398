#include "nimbolux/workspace/project_root.hpp"

#include <stdlib.h>

#include <cerrno>
#include <memory>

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

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<std::filesystem::path, int> canonicalize(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail(errno);
  return std::filesystem::path(resolved.get());
}

WorkspaceResult<std::filesystem::path> ProjectRoot::lexical_path(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return fail(WorkspaceServiceError::outside_project());
  if (!path.empty() && path.front() == '/') return fail(WorkspaceServiceError::outside_project());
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

WorkspaceResult<std::filesystem::path> ProjectRoot::resolve(std::string_view path) const {
  auto candidate = NIMBOLUX_TRY(lexical_path(path));
  auto canonical = canonicalize(candidate);
  if (!canonical) return fail(WorkspaceServiceError::io(canonical.error()));
  if (!is_within(*canonical, root_)) return fail(WorkspaceServiceError::outside_project());
  return std::move(canonical).value();
}

}  // namespace nimbolux::workspace
