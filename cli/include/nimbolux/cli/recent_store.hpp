// recent.json: the relayed targets that were run, newest first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::cli {

struct RecentRecord {
  std::string id;
  SessionKind kind;
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path project;
  std::string relay;
  std::uint64_t last_used_at = 0;
  std::uint64_t use_count = 0;
  bool operator==(const RecentRecord&) const = default;
};

// Records in store order (last_used_at descending, then id ascending) with unique ids.
class RecentStore {
 public:
  RecentStore() = default;
  // Sorts and gives every duplicate id a fresh one.
  explicit RecentStore(std::vector<RecentRecord> records);

  const std::vector<RecentRecord>& records() const { return records_; }

  // A missing file is an empty store; records with an invalid kind are dropped.
  static Result<RecentStore> load(const std::filesystem::path& path);
  // Replaces the file atomically.
  Result<void> save(const std::filesystem::path& path) const;

  // Records a use of the target; false (and no change) without project or relay.
  bool upsert_target(const TargetCommand& target, std::uint64_t now_unix);
  // 1-based position or id; removes and returns the record.
  Result<RecentRecord> forget(std::string_view selector);
  Result<std::size_t> resolve_selector(std::string_view selector) const;

 private:
  void sort();
  std::vector<RecentRecord> records_;
};

Result<RecentStore> decode_recent(std::string_view text);
// Fails with "path contains invalid UTF-8 characters" for a project path that is not UTF-8.
Result<std::string> encode_recent(const RecentStore& store);

// 32-bit FNV-1 (multiply, then xor) of the bytes.
std::uint32_t fnv1_32(std::string_view bytes);
// "{kind}-{slug of the project's last component}".
std::string recent_id_base(std::string_view kind, const std::filesystem::path& project);
// Paths equal component by component ("a//b/./c/" is "a/b/c").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

Result<std::filesystem::path> recent_file_path();

// Load, change and save under an advisory lock beside the file, so concurrent
// relay children and the desktop lose no update. `change` returns whether to save.
Result<void> update_recent_file(const std::filesystem::path& path, const std::function<bool(RecentStore&)>& change);

Result<void> remember_recent_target_at(const std::filesystem::path& path, const TargetCommand& target,
                                       std::uint64_t now_unix);
Result<void> remember_recent_target(const TargetCommand& target);
// As above; a failure becomes one warning line on standard error.
void remember_recent_target_or_warn(const TargetCommand& target);

}  // namespace nimbolux::cli
