// File access under a project's ".nimbolux" folder, which holds secrets: the
// folder and everything below it are opened without following symbolic links,
// folders are created 0700 and files are replaced atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "nimbolux/result.hpp"

namespace nimbolux::cli::pairing_fs {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Text of an errno value, used as the cause of an error.
std::string os_error(int err);

// Creates the folder and every missing ancestor as 0700, whatever the umask: a
// project named on the command line may not exist yet. Folders that exist keep
// their mode. Sets `ec` on failure.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

enum class DirStage : std::uint8_t { Create, Open };

// A folder that could not be made (Create: "failed to create {folder}: …")
// or opened (Open: "failed to open …", or a symbolic link refused).
struct DirError {
  DirStage stage = DirStage::Open;
  Error error;
  // Passed on as it is by callers that treat both stages alike.
  operator Error() && { return std::move(error); }
};

// Opens the folder `dir`. From the last ".nimbolux" component of the path on,
// every component is opened with O_NOFOLLOW (without one, only the last);
// a symbolic link there is refused. With `create`, missing folders are made
// (0700 from ".nimbolux" on). Without it a missing folder gives an invalid fd.
Result<UniqueFd, DirError> open_dir(const std::filesystem::path& dir, bool create);

// Reads a regular file of this user in `dirfd`, no larger than a kept state
// file, without following a link; nothing when it is missing.
Result<std::optional<std::string>> read_file_at(int dirfd, const std::string& name);

enum class WriteStage : std::uint8_t { Write, Permissions };

struct WriteError {
  WriteStage stage = WriteStage::Write;
  std::string cause;
};

// Writes `data` to a fresh O_EXCL temporary file beside `name`, sets `mode`
// and renames it over `name` (a link there is replaced, not followed). The
// temporary file is removed on failure.
Result<void, WriteError> replace_file_at(int dirfd, const std::string& name,
                                         std::span<const std::uint8_t> data, mode_t mode);

}  // namespace nimbolux::cli::pairing_fs
