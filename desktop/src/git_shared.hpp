// Pieces the desktop's git operations and panel views share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "nimbolux/desktop/git.hpp"

namespace nimbolux::desktop::git::detail {

// git's output as text (invalid UTF-8 as U+FFFD), Unicode white space at both ends removed.
std::string trimmed_text(std::string_view bytes);

// dir with top removed from its front, component by component; "prefix not
// found" when top is not a prefix of dir.
GitResult<std::filesystem::path> project_prefix(const std::filesystem::path& top, const std::filesystem::path& dir);

// Deletes one untracked entry named by a checked relative path inside dir
// (nothing there: done). Never dir itself, an entry named ".git", anything
// inside git_dir or a directory holding a ".git" (a nested repository); a
// link goes itself, never its target.
GitResult<void> delete_untracked(const std::filesystem::path& dir, const std::filesystem::path& git_dir,
                                 std::string_view path);

}  // namespace nimbolux::desktop::git::detail
