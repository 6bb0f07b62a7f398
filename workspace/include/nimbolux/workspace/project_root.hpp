// Confinement of request paths to the project directory, and the error type
// of the workspace service.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/workspace/unique_fd.hpp"

namespace nimbolux::workspace {

struct WorkspaceServiceError {
  std::string message;
  bool retryable = false;
  protocol::WorkspaceErrorCode code = protocol::WorkspaceErrorCode::internal;

  // not found, permission denied, or a retryable internal failure; the
  // system's own wording is not passed on.
  static WorkspaceServiceError io(int err);
  static WorkspaceServiceError outside_project();
  static WorkspaceServiceError invalid_request(std::string message);

  protocol::WorkspaceError to_wire() const { return {code, message, retryable}; }
  // The text form is the message alone.
  const std::string& text() const { return message; }
  bool operator==(const WorkspaceServiceError&) const = default;
};

template <class T>
using WorkspaceResult = Result<T, WorkspaceServiceError>;

// True when path equals root or lies below it, compared component by
// component: /p/ab is not below /p/a.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Opens `rel` beneath the folder open as `dir_fd` (canonical path
// `dir_path`): no step of the way, no link followed and no ".." may leave
// that folder, checked by the kernel while it walks (openat2 with
// RESOLVE_BENEATH), so a folder swapped for a link meanwhile cannot lead out.
// A link whose absolute target lies inside is followed too. With
// follow_last false a last component that is a link is not followed (opened
// with O_NOFOLLOW). The empty path opens the folder itself. errno on failure;
// EXDEV when the way leads out.
Result<UniqueFd, int> open_beneath(int dir_fd, const std::filesystem::path& dir_path, std::string_view rel, int flags,
                                   bool follow_last = true);

class ProjectRoot {
 public:
  // root must already be canonical (absolute, links resolved). The root
  // folder is opened here once; every open() walks from that handle.
  explicit ProjectRoot(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // The handle of the root folder (O_PATH), or -1 when it could not be opened.
  int fd() const { return fd_ ? fd_->get() : -1; }

  // root joined with the request path as written, after checking its text:
  // no NUL, not absolute, no "..". Touches no file.
  WorkspaceResult<std::filesystem::path> lexical_path(std::string_view path) const;
  // The canonical path the request path names, which must exist and lie
  // inside the root once every link is followed.
  WorkspaceResult<std::filesystem::path> resolve(std::string_view path) const;
  // The file the request path names, opened beneath the root handle after
  // the text check of lexical_path: a way out is the refusal of resolve,
  // other failures are io errors. Work on the file then goes through the
  // descriptor alone.
  WorkspaceResult<UniqueFd> open(std::string_view path, int flags) const;

 private:
  std::filesystem::path root_;
  std::shared_ptr<const UniqueFd> fd_;
};

// The path a descriptor is open on, as the kernel names it; errno on failure.
Result<std::filesystem::path, int> descriptor_path(int fd);

// realpath(3) as a result; errno on failure.
Result<std::filesystem::path, int> canonicalize(const std::filesystem::path& path);

// A project's id: 32 lowercase hex digits, the first 16 bytes of SHA-256 of
// the canonical path's text (invalid UTF-8 replaced). The desktop's panel and
// the relay child name the same project the same way.
std::string project_id_for(const std::filesystem::path& canonical);

}  // namespace nimbolux::workspace
