// Local changes to the repository on the phone's request: unstage, discard,
// patches, commits, reset, revert/cherry-pick and new branches. Each runs
// under the mutation lock and answers with a summary taken after the change.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "nimbolux/workspace/git.hpp"
#include "text.hpp"

namespace nimbolux::workspace {

using protocol::GitMutationResult;

namespace {

WorkspaceServiceError paths_required() { return WorkspaceServiceError::invalid_request("at least one path is required"); }

// Removes the file behind an untracked request path. The link itself goes
// when the path names a symbolic link (its target may be anywhere, even the
// project root); only the directories leading to it are resolved and
// confined. The project root itself is never removed.
WorkspaceResult<void> delete_untracked(const ProjectRoot& root, std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return fail(WorkspaceServiceError::invalid_request("cannot discard the project root"));

  std::string parent_text;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent_text += '/';
    parent_text += parts[i];
  }
  const auto parent = NIMBOLUX_TRY(root.resolve(parent_text));
  const auto target = parent / std::string(parts.back());

  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return fail(WorkspaceServiceError::io(errno));
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    // remove_all removes links found inside the tree, never what they point at.
    std::filesystem::remove_all(target, ec);
  } else if (::unlink(target.c_str()) != 0) {
    ec.assign(errno, std::generic_category());
  }
  if (ec) return fail(WorkspaceServiceError::io(ec.value()));
  return {};
}

std::uint64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The commit message in a file of its own: created exclusively (never an
// existing file or link), readable only by the owner, removed when the guard
// goes.
class MessageFile {
 public:
  MessageFile() = default;
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;
  ~MessageFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  WorkspaceResult<void> write(std::string_view message) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(WorkspaceServiceError::io(ec.value()));
    std::string name =
        (dir / ("nimbolux-workspace-commit-" + std::to_string(unix_nanos()) + "-XXXXXX.txt")).string();
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) return fail(WorkspaceServiceError::io(errno));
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
    if (err != 0) return fail(WorkspaceServiceError::io(err));
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

WorkspaceResult<GitMutationResult> GitService::unstage(std::span<const std::string> paths) const {
  // Without any commit there is no HEAD to restore the index from.
  const auto head = NIMBOLUX_TRY(output({"rev-parse", "--verify", "HEAD"}));
  if (head.success()) return mutate_paths({"restore", "--staged"}, paths);
  return mutate_paths({"rm", "--cached", "--quiet", "--ignore-unmatch"}, paths);
}

WorkspaceResult<GitMutationResult> GitService::discard(std::span<const std::string> paths) const {
  auto guard = NIMBOLUX_TRY(lock_mutation());
  if (paths.empty()) return fail(paths_required());
  for (const auto& path : paths) NIMBOLUX_CHECK(root_.lexical_path(path));
  // Outside a repository every path would look untracked and be deleted.
  NIMBOLUX_CHECK(ensure_repository());
  for (const auto& path : paths) {
    const auto known = NIMBOLUX_TRY(output({"ls-files", "--error-unmatch", "--", path}));
    if (known.success()) {
      const auto restored = NIMBOLUX_TRY(output({"restore", "--worktree", "--", path}));
      NIMBOLUX_CHECK(ensure_success(restored));
    } else {
      NIMBOLUX_CHECK(delete_untracked(root_, path));
    }
  }
  return mutation_result();
}

WorkspaceResult<GitMutationResult> GitService::apply_patch(std::string_view patch, bool cached,
                                                           bool reverse) const {
  if (patch.empty() || patch.size() > kGitPatchLimit) {
    return fail(WorkspaceServiceError::invalid_request("invalid patch size"));
  }
  auto guard = NIMBOLUX_TRY(lock_mutation());
  std::vector<std::string> args{"apply", "--recount", "--whitespace=nowarn"};
  if (cached) args.emplace_back("--cached");
  if (reverse) args.emplace_back("--reverse");
  auto cmd = command(std::move(args));
  cmd.input = std::string(patch);
  const auto applied = NIMBOLUX_TRY(output(cmd));
  NIMBOLUX_CHECK(ensure_success(applied));
  return mutation_result();
}

WorkspaceResult<GitMutationResult> GitService::commit(std::string_view message, bool amend) const {
  if (message.size() > kGitCommitMessageLimit || text::trim_unicode_space(message).empty()) {
    return fail(WorkspaceServiceError::invalid_request("invalid commit message"));
  }
  MessageFile file;
  NIMBOLUX_CHECK(file.write(message));
  std::vector<std::string> args{"commit", "-F", file.path()};
  if (amend) args.emplace_back("--amend");
  return mutate(std::move(args));
}

WorkspaceResult<GitMutationResult> GitService::reset(std::string_view oid, protocol::GitResetMode mode) const {
  if (!is_commit_id(oid)) return fail(invalid_commit_id());
  const char* word = mode == protocol::GitResetMode::soft    ? "--soft"
                     : mode == protocol::GitResetMode::mixed ? "--mixed"
                                                             : "--hard";
  return mutate({"reset", word, std::string(oid)});
}

WorkspaceResult<GitMutationResult> GitService::commit_action(protocol::GitCommitAction action,
                                                             std::string_view oid) const {
  if (!is_commit_id(oid)) return fail(invalid_commit_id());
  return mutate({action == protocol::GitCommitAction::revert ? "revert" : "cherry-pick", std::string(oid)});
}

WorkspaceResult<GitMutationResult> GitService::create_branch(std::string_view name,
                                                             const std::optional<std::string>& start_point) const {
  NIMBOLUX_CHECK(validate_branch_name(name));
  const bool has_start = start_point && !start_point->empty();
  if (has_start && start_point->front() == '-') {
    return fail(WorkspaceServiceError::invalid_request("invalid start point"));
  }
  std::vector<std::string> args{"switch", "-c", std::string(name)};
  if (has_start) args.push_back(*start_point);
  return mutate(std::move(args));
}

}  // namespace nimbolux::workspace
