// The workspace side panel's backend: the project's files and previews over
// the workspace's FileService, and the git views (status, diffs, history)
// run with the desktop's git runner. Every call resolves the project afresh;
// nothing is kept between calls.
//
//   auto page = panel::list_workspace_entries_page_impl("/p", "", 0, 50);
//   Json answer = panel::to_json(*page);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/desktop/command.hpp"
#include "nimbolux/desktop/git.hpp"
#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::desktop::panel {

using git::GitResult;

inline constexpr std::uint64_t kTextLimit = 4194304;
inline constexpr std::uint64_t kMarkdownTextLimit = 8388608;
inline constexpr std::uint64_t kImageLimit = 20971520;
inline constexpr std::uint64_t kDatabaseLimit = 536870912;
inline constexpr std::uint64_t kEntryOffsetLimit = 1000;
inline constexpr std::size_t kDiffDisplayLimit = 1048576;

struct PanelProject {
  workspace::ProjectRoot root;
  std::string id;  // 32 lowercase hex digits
};

// ProjectRoot::new: the canonical directory and its id; the workspace
// service's messages and "project root is not a directory".
GitResult<PanelProject> project_root(std::string_view project);
GitResult<std::filesystem::path> project_directory(std::string_view project);

struct WorkspaceEntry {
  std::string name;
  std::string relative_path;
  bool is_dir = false;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
};
struct WorkspaceEntriesPage {
  std::vector<WorkspaceEntry> entries;
  bool has_more = false;
  bool capped = false;
};

struct WorkspaceFile {
  std::string kind;  // text, image, archive, database, binary, too_large
  std::string content;
  std::optional<std::string> mime_type;
  std::uint64_t size_bytes = 0;
  bool truncated = false;  // text: the file's start, cut at its byte limit
};

GitResult<WorkspaceEntriesPage> list_workspace_entries_page_impl(std::string_view project,
                                                                 std::string_view relative_path,
                                                                 std::uint64_t offset, std::uint64_t limit);
GitResult<WorkspaceFile> read_workspace_file_impl(std::string_view project, std::string_view relative_path,
                                                  std::uint64_t max_bytes);
// The lowercase extension that selects the limits, or nothing.
std::optional<std::string> limit_extension(std::string_view relative_path);
std::string render_archive_listing(const std::vector<protocol::ArchiveEntry>& entries, bool has_more);
std::string render_database_schema(const std::vector<protocol::DatabaseObject>& objects, bool has_more);

struct GitChange {
  std::string path;
  std::optional<std::string> index_status;
  std::optional<std::string> worktree_status;
};
struct GitWorkspaceStatus {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::vector<GitChange> changes;
};

GitResult<GitWorkspaceStatus> git_workspace_status_impl(std::string_view project);
GitResult<std::vector<GitChange>> parse_status_output(std::string_view output);

GitResult<WorkspaceFile> git_workspace_diff_impl(std::string_view project, std::string_view relative_path,
                                                 bool staged);
GitResult<WorkspaceFile> git_workspace_commit_diff_impl(std::string_view project, std::string_view commit);

struct GitHistoryEntry {
  std::string hash;
  std::string short_hash;
  std::vector<std::string> parents;
  std::vector<std::string> refs;
  std::string author;
  std::string date;
  std::string subject;
};

GitResult<std::vector<GitHistoryEntry>> git_workspace_history_impl(std::string_view project, std::uint32_t skip,
                                                                   std::uint32_t limit,
                                                                   const std::optional<std::string>& query,
                                                                   const std::optional<std::string>& author,
                                                                   const std::optional<std::string>& reference);
GitResult<std::vector<GitHistoryEntry>> parse_history_output(std::string_view output);

// JSON forms, keys in the panel's order, absent values as null.
Json to_json(const WorkspaceEntriesPage& page);
Json to_json(const WorkspaceFile& file);
Json to_json(const GitWorkspaceStatus& status);
Json to_json(const std::vector<GitHistoryEntry>& entries);
Json to_json(const git::RepositorySummary& summary);
Json to_json(const std::vector<git::GitRef>& refs);

}  // namespace nimbolux::desktop::panel
