// The two file operations git's local changes need besides git itself:
// removing an untracked path on discard, and the commit message file handed
// to `git commit -F`. Errors are plain values (an errno or a refusal), so
// each caller words them its own way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "nimbolux/result.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

struct RemovalError {
  enum class Kind {
    project_root,  // the path names the project root itself
    outside,       // not a relative path inside the root (NUL, absolute, "..", a link leading out)
    repository,    // a ".git" entry, inside one, or a folder holding a nested repository
    system,        // the file system refused; `err` says why
  };
  Kind kind = Kind::system;
  int err = 0;
  bool operator==(const RemovalError&) const = default;
};

// Whether remove_untracked_path would be allowed to remove the path: the
// same refusals, nothing touched. Lets a caller check every path of a
// request before it removes any.
Result<void, RemovalError> check_untracked_path(const std::filesystem::path& root, std::string_view path);

// Removes the file or whole folder a relative path names under `root` (a
// canonical folder). The link itself goes when the path names a symbolic
// link (its target may be anywhere, even the project root); only the folders
// leading to it are followed, beneath the root. Everything works on
// descriptors: the parent is opened beneath the root, a folder is emptied by
// walking descriptors opened without following links, so a folder swapped
// for a link meanwhile is never followed out. The root, a ".git" entry (or
// anything under one) and a folder holding a nested repository are refused.
Result<void, RemovalError> remove_untracked_path(const std::filesystem::path& root, std::string_view path);

// The same two beneath the project's root handle: the folder that handle
// names is the one worked in, whatever its path names by then (the root
// renamed away and a link to elsewhere put in its place).
Result<void, RemovalError> check_untracked_path(const ProjectRoot& root, std::string_view path);
Result<void, RemovalError> remove_untracked_path(const ProjectRoot& root, std::string_view path);

// The commit message in a file of its own in the temporary folder: created
// exclusively (never an existing file or link), readable only by the owner,
// removed when the object goes.
class CommitMessageFile {
 public:
  CommitMessageFile() = default;
  CommitMessageFile(const CommitMessageFile&) = delete;
  CommitMessageFile& operator=(const CommitMessageFile&) = delete;
  ~CommitMessageFile();

  // Creates the file with the message as its whole content; errno on failure.
  Result<void, int> write(std::string_view message);
  // Empty until write has created the file.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace nimbolux::workspace
