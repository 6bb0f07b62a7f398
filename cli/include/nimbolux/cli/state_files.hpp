// The files this program keeps (configuration, recent targets, tool status):
// read without trusting what sits at their paths, replaced atomically, and
// kept in folders only their user can enter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/result.hpp"

namespace nimbolux::cli::json {

// Files this program keeps are never larger; anything bigger is refused
// before it is read.
inline constexpr std::uint64_t kStateFileLimit = std::uint64_t{16} << 20;

// Reads a whole file; nullopt when it does not exist. The file is opened
// without following a link and without blocking, and must be a regular file
// owned by this user of at most kStateFileLimit bytes: another user's file, a
// link, a pipe or a device is an error, never waited on or trusted. Errors
// are OS texts, or "stream did not contain valid UTF-8".
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Writes through a temporary file in the same folder and renames it over the
// target, so readers see the old or the new contents, never a mix. The new
// file keeps the old one's mode without group or world write (0600 when new).
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

// Creates `dir` and any missing parents as 0700 folders, whatever the umask;
// folders that exist are left as they are.
Result<void> make_private_dirs(const std::filesystem::path& dir);

}  // namespace nimbolux::cli::json
