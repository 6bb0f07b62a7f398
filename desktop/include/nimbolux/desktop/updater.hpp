// The self-updater: a manifest fetched over https names the newest version and, per platform, the
// program's address and its minisign signature; the downloaded program is installed only after
// that signature verifies (Ed25519) against the configured public key, by one rename over the
// running executable, so a failure at any step leaves the program as it was.
//
//   auto found = check_for_update(settings);                  // Result<std::optional<UpdateInfo>>
//   if (found.ok() && *found) {
//     auto staged = download_update(settings, **found, exe, progress);  // verified, not yet in place
//     if (staged.ok()) install_update(*staged);              // the rename
//   }
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/desktop/command.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

inline constexpr std::size_t kUpdateManifestMaxBytes = 1024 * 1024;
inline constexpr std::uint64_t kUpdateBundleMaxBytes = 512ull * 1024 * 1024;
inline constexpr int kUpdateMaxRedirects = 5;
inline constexpr std::chrono::seconds kUpdateCheckLimit{20};      // per manifest address
inline constexpr std::chrono::seconds kUpdateDownloadLimit{900};  // the whole download
// The platform key of this build in the manifest's "platforms" object.
inline constexpr const char* kUpdateTarget = "linux-x86_64";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // Base64 of a two-line minisign public-key file
  std::string current_version;         // "0.1.7"
  std::string target = kUpdateTarget;
  std::chrono::milliseconds check_limit = kUpdateCheckLimit;
  std::chrono::milliseconds download_limit = kUpdateDownloadLimit;
};

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

// Both take the Base64 of the minisign file's text, as the configuration and the manifest carry it;
// the decoded text itself is accepted too.
Result<MinisignKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// The file's signature and the trusted comment's, both with the key whose id the signature names.
Result<void> verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file);

// The signature must be made for what is being installed: the trusted comment
// (minisign's blank-separated "key:value" fields, "timestamp:N<TAB>file:NAME"
// by default) names the file offered, NAME being the last segment of its
// address, and the version: in a "version:V" field, or else in NAME itself
// (nimbolux_0.2.0_amd64). An old build's signature then cannot pass for a
// newer version, nor one file's for another's.
Result<void> check_signed_for(const MinisignSignature& sig, std::string_view url, std::string_view version);

// Only https addresses are fetched (also after a redirect).
Result<void> require_https(std::string_view url);

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string url;
  std::string signature;
};
// {"version", "currentVersion", "date", "body"}: what the page's check answers.
Json update_record(const UpdateInfo& info);

// The manifest: {"version", "notes"?, "pub_date"?, "platforms": {target: {"url", "signature"}}}.
// None when its version is not newer than the current one.
Result<std::optional<UpdateInfo>> read_update_manifest(std::string_view body, const UpdaterSettings& settings);
// Each address in turn until one answers; a 204 answer means no update.
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterSettings& settings);

// Progress in order: {"event":"Started","data":{"contentLength":n|null}}, then
// {"event":"Progress","data":{"chunkLength":n}} per chunk, then {"event":"Finished"} once the
// download is complete (verification and installation follow).
using UpdateProgress = std::function<void(const Json& event)>;

// A verified program in a private file beside the executable it replaces.
struct StagedUpdate {
  std::filesystem::path file;
  std::filesystem::path target;
};
Result<StagedUpdate> download_update(const UpdaterSettings& settings, const UpdateInfo& info,
                                     const std::filesystem::path& executable, const UpdateProgress& progress);
// The rename over the executable (its mode kept); the staged file is removed on failure.
Result<void> install_update(const StagedUpdate& staged);
void discard_update(const StagedUpdate& staged);

}  // namespace nimbolux::desktop
