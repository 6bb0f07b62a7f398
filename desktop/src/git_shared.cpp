/*
 * Turns git output into text and project-relative paths, and deletes untracked entries behind a
 * series of checks. delete_untracked settles where the entry lies before it hands the removal to
 * workspace::remove_untracked_path, whose errors it maps to the same messages.
 */
#include "git_shared.hpp"

#include "nimbolux/workspace/git_files.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "nimbolux/workspace/text.hpp"

namespace nimbolux::desktop::git::detail {

std::string trimmed_text(std::string_view bytes) {
  return std::string(workspace::text::trim_unicode_space(workspace::text::lossy(bytes)));
}

// Whole components are compared: top "/a/b" and dir "/a/b/c" give "c", while dir "/a/bc" fails.
// Equal paths give an empty path.
GitResult<std::filesystem::path> project_prefix(const std::filesystem::path& top, const std::filesystem::path& dir) {
  auto d = dir.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++d) {
    // A trailing separator gives an empty last component: it matches anything.
    if (t->empty() && std::next(t) == top.end()) break;
    if (d == dir.end() || *d != *t) return fail("prefix not found");
  }
  std::filesystem::path rest;
  for (; d != dir.end(); ++d) {
    if (!d->empty()) rest /= *d;
  }
  return rest;
}

}  // namespace nimbolux::desktop::git::detail

namespace nimbolux::desktop::git::detail {
namespace {

bool holds_git_entry(const std::filesystem::path& dir) {
  std::error_code ec;
  // Links inside are not followed: what they point at is not deleted either.
  for (std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Matched by name alone, so the .git file of a submodule or linked worktree counts like a
    // directory.
    if (it->path().filename() == ".git") return true;
  }
  return static_cast<bool>(ec);  // an unreadable tree is not known to be safe
}

}  // namespace

GitResult<void> delete_untracked(const std::filesystem::path& dir, const std::filesystem::path& git_dir,
                                 std::string_view path) {
  const auto target = dir / std::string(path);
  std::error_code ec;
  // Describes the entry itself, so a link to a directory has the type of a link and is not walked
  // below.
  const auto st = std::filesystem::symlink_status(target, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return {};
  for (const auto& part : std::filesystem::path(std::string(path))) {
    if (part == ".git") return fail("refusing to delete a git directory");
  }
  // Confined as git sees it: the entry's own location, and where a link leads.
  auto resolved = workspace::canonicalize(target);
  if (!resolved) return fail(system_error_text(resolved.error()));
  // A path such as "." resolves to dir itself and is refused too.
  if (!workspace::is_within(*resolved, dir) || *resolved == dir) return fail("path escapes project root");
  auto parent = workspace::canonicalize(target.parent_path());
  if (!parent) return fail(system_error_text(parent.error()));
  // Only the parent is resolved and the last name is kept, so for a link this is its own place,
  // not its target's.
  const auto entry = *parent / target.filename();
  // Checked both ways: the entry may lie inside git_dir, or hold git_dir and take it along when
  // deleted.
  if (workspace::is_within(entry, git_dir) || workspace::is_within(git_dir, entry) ||
      (st.type() == std::filesystem::file_type::directory && holds_git_entry(entry)))
    return fail("refusing to delete a git directory");
  auto removed = workspace::remove_untracked_path(dir, path);
  if (removed) return {};
  switch (removed.error().kind) {
    case workspace::RemovalError::Kind::system: return fail(system_error_text(removed.error().err));
    case workspace::RemovalError::Kind::repository: return fail("refusing to delete a git directory");
    default: return fail("path escapes project root");
  }
}

}  // namespace nimbolux::desktop::git::detail
