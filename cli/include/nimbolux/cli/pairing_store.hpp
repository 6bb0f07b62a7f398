// Pairing files kept in a project's ".nimbolux" folder: the session file of a
// session kind, the pairing QR images, the pairing-URL files and the ignore rule
// that keeps the folder out of git.
//
// The folder holds secrets (private key, token): it is created 0700, refused
// when it is a symbolic link, files in it are opened without following links,
// created 0600 and replaced through a temporary file and a rename.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/i18n.hpp"
#include "nimbolux/cli/pairing.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::cli {

struct StoredPairingSession {
  std::uint8_t version = 1;
  std::uint64_t created_at_unix = 0;
  std::string relay;
  std::string room;
  std::string kind;  // passed SessionKind::make
  crypto::Key32 cli_private_key{};
  crypto::Key32 cli_public_key{};
  PairingToken token{};

  StoredPairingSession() = default;
  StoredPairingSession(const StoredPairingSession&) = default;
  StoredPairingSession& operator=(const StoredPairingSession&) = default;
  ~StoredPairingSession() {
    crypto::wipe(cli_private_key);
    crypto::wipe(token);
  }
  bool operator==(const StoredPairingSession&) const = default;
};

}  // namespace nimbolux::cli

namespace nimbolux::cli::pairing_store {

inline constexpr std::uint64_t kPairingQrMaxAgeSecs = 86'400;

std::filesystem::path session_file_path(const std::filesystem::path& project, const SessionKind& kind);
// P/.nimbolux/pairing/{kind}-{room}.png
std::filesystem::path pairing_qr_png_path(const std::filesystem::path& project,
                                          const PairingMaterial& material);
std::filesystem::path latest_pairing_qr_png_path(const std::filesystem::path& project,
                                                 std::string_view kind);
// pairing_url_{kind}.txt, or pairing_url_{kind}_{id}.txt with a non-empty session id.
std::filesystem::path gui_pairing_url_path_for(const std::filesystem::path& project,
                                               const SessionKind& kind,
                                               const std::optional<std::string>& gui_session_id);

// Whole seconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t current_unix_timestamp();

// The session file text, exactly as written.
std::string format_session(const StoredPairingSession& session);
Result<void> save_session(const std::filesystem::path& path, const StoredPairingSession& session);
// Nothing when there is no usable file (missing, no or odd version, no timestamp).
Result<std::optional<StoredPairingSession>> load_session(const std::filesystem::path& path);

// The scanning readers of the session file (not a JSON parser).
std::optional<std::uint64_t> read_json_u64(std::string_view text, std::string_view key);
std::optional<std::string> read_json_string(std::string_view text, std::string_view key);

Result<void> ensure_gitignore(const std::filesystem::path& project);

// Removes expired images, writes the room's image and the kind's latest image;
// returns the room image's path.
Result<std::filesystem::path> write_pairing_qr_pngs(const std::filesystem::path& project,
                                                    const PairingMaterial& material);
Result<void> cleanup_expired_pairing_qr_pngs(const std::filesystem::path& project, std::uint64_t now);

}  // namespace nimbolux::cli::pairing_store

namespace nimbolux::cli::relay::pairing {

// Saves the run's session file, then adds the ignore rule (its failure is ignored).
Result<void> store_pairing_material_for_run(const std::filesystem::path& project,
                                            const std::filesystem::path& session_file,
                                            const PairingMaterial& material,
                                            const crypto::KeyPair& key_pair);

// Writes the QR images and prints their path, or the failure, to `err`; the run goes on either way.
void emit_pairing_png(const std::filesystem::path& project, const PairingMaterial& material,
                      CliLanguage language, std::FILE* err = stderr);

}  // namespace nimbolux::cli::relay::pairing
