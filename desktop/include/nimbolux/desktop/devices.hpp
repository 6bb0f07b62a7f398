// "list_paired_devices", "revoke_pairing" and "clear_sensitive_data": a paired
// device is a recent target whose project still holds the pairing session file
// of its kind, made on the target's relay; each session file is one device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "nimbolux/desktop/json.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

inline constexpr std::uint64_t kPairingMaxAgeSecs = 86'400;

struct ClearOpts {
  bool pairings = false;
  bool logs = false;
  bool recents = false;
  bool crash_log = false;
};

// PairedDeviceDto entries in store order; `now` in Unix seconds.
Result<Json> list_paired_devices(std::uint64_t now);
Result<Json> list_paired_devices();
Result<void> revoke_pairing(const std::filesystem::path& project, std::string_view kind);
// ClearSummary {pairings_removed, logs_removed, recents_removed, crash_log_removed}.
Result<Json> clear_sensitive_data(const ClearOpts& opts);

// True when a file was removed, false when there was none; else "{} (os error {})".
Result<bool> remove_file_if_exists(const std::filesystem::path& path);
// The session file, the kind's QR images and its pairing-URL files (live tokens).
Result<void> remove_pairing_files(const std::filesystem::path& project, std::string_view kind);

}  // namespace nimbolux::desktop
