// Confinement of request paths to the project directory, and the error type
// of the workspace service.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/result.hpp"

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

class ProjectRoot {
 public:
  // root must already be canonical (absolute, links resolved).
  explicit ProjectRoot(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // root joined with the request path as written, after checking its text:
  // no NUL, not absolute, no "..". Touches no file.
  WorkspaceResult<std::filesystem::path> lexical_path(std::string_view path) const;
  // The canonical path the request path names, which must exist and lie
  // inside the root once every link is followed.
  WorkspaceResult<std::filesystem::path> resolve(std::string_view path) const;

 private:
  std::filesystem::path root_;
};

// realpath(3) as a result; errno on failure.
Result<std::filesystem::path, int> canonicalize(const std::filesystem::path& path);

}  // namespace nimbolux::workspace
