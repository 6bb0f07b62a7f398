/*
 * Lists device pairings, revokes them and clears stored data such as logs and recents. The recents
 * store is the index for listing and clearing: its records name the projects and kinds whose files
 * are looked up. Revoking takes a project and kind directly and shares remove_pairing_files with
 * the clearing path. A file that is already gone counts as nothing to do, not as a failure.
 */
#include "nimbolux/desktop/devices.hpp"

#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "nimbolux/cli/pairing_store.hpp"
#include "nimbolux/cli/recent_store.hpp"
#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/desktop/startup.hpp"

namespace nimbolux::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFolder = ".nimbolux";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter s and
  // substr would throw.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Removes the entries of `dir` whose (lossy) name `matches`; errors are ignored.
template <class Match>
void remove_matching(const fs::path& dir, Match matches) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist ends up here too, which simply means there is nothing to remove.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // The lossy name serves for matching alone; the removal below uses the real path, so a name
    // that is not valid UTF-8 can still be removed.
    const std::string name = path_text(it->path().filename());
    if (!matches(name)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

Result<cli::RecentStore> load_recents() {
  auto path = NIMBOLUX_TRY(cli::recent_file_path());
  return cli::RecentStore::load(path);
}

}  // namespace

// Returns true when this call removed the entry and false when there was none. unlink removes a
// symbolic link itself, not its target.
Result<bool> remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(protocol::text::os_error_text(errno));
}

// The session file goes first and is the one removal whose failure is reported; it returns before
// the images and URL files are touched. For kind "abc" the names are session_abc.json,
// pairing/latest-abc.png, pairing/abc-*.png, pairing_url_abc.txt and pairing_url_abc_*.txt.
Result<void> remove_pairing_files(const fs::path& project, std::string_view kind) {
  const fs::path state = project / kStateFolder;
  NIMBOLUX_TRY(remove_file_if_exists(state / ("session_" + std::string(kind) + ".json")));
  const std::string latest = "latest-" + std::string(kind) + ".png";
  // The dash belongs to the prefix, so kind "a" does not match "ab-1.png".
  const std::string prefix = std::string(kind) + "-";
  remove_matching(state / "pairing", [&](std::string_view name) {
    return ends_with(name, ".png") && (name == latest || starts_with(name, prefix));
  });
  // A pairing-URL file still holds the token a phone would pair with.
  const std::string url_exact = "pairing_url_" + std::string(kind) + ".txt";
  const std::string url_prefix = "pairing_url_" + std::string(kind) + "_";
  remove_matching(state, [&](std::string_view name) {
    return ends_with(name, ".txt") && (name == url_exact || starts_with(name, url_prefix));
  });
  return {};
}

Result<Json> list_paired_devices(std::uint64_t now) {
  auto store = NIMBOLUX_TRY(load_recents());
  Json out = Json::array();
  // One session file per project and kind: it is listed once, under the latest target that used its relay.
  // A target of another relay (one that never connected, say) shares the file but not the pairing.
  std::vector<const cli::RecentRecord*> listed;
  for (const auto& r : store.records()) {
    auto session = cli::pairing_store::load_session(cli::pairing_store::session_file_path(r.project, r.kind));
    // Order matters: the load result and then the optional are tested before the session's relay
    // is read.
    if (!session.ok() || !session->has_value() || (*session)->relay != r.relay) continue;
    bool seen = false;
    for (const auto* l : listed) seen = seen || (l->kind == r.kind && cli::same_path(l->project, r.project));
    if (seen) continue;
    // Points into the store's records, which stay unchanged until the function returns.
    listed.push_back(&r);
    const std::uint64_t created = (*session)->created_at_unix;
    // A creation time ahead of the clock gives age 0 instead of wrapping: created 1000 and now 900
    // yields 0. An expired session stays in the list with its flag set, from exactly
    // kPairingMaxAgeSecs on.
    const std::uint64_t age = now > created ? now - created : 0;
    out.push_back(Json{{"id", r.id},
                       {"kind", r.kind.str()},
                       {"project", path_text(r.project)},
                       {"relay", r.relay},
                       {"paired", true},
                       {"created_at", created},
                       {"expired", age >= kPairingMaxAgeSecs},
                       {"last_used_at", r.last_used_at},
                       {"use_count", r.use_count}});
  }
  return out;
}

Result<Json> list_paired_devices() { return list_paired_devices(cli::pairing_store::current_unix_timestamp()); }

Result<void> revoke_pairing(const fs::path& project, std::string_view kind) {
  // The kind becomes part of file names, so it is validated before any file is touched.
  auto valid = cli::SessionKind::make(std::string(kind));
  if (!valid.ok()) return fail(std::move(valid).error().message);
  return remove_pairing_files(project, kind);
}

// The store is loaded once and serves the steps below from memory, which is why the recents file
// can be emptied after them. A reported failure stops the run, and whatever was removed before it
// stays removed.
Result<Json> clear_sensitive_data(const ClearOpts& opts) {
  auto recent_path = NIMBOLUX_TRY(cli::recent_file_path());
  auto store = NIMBOLUX_TRY(cli::RecentStore::load(recent_path));
  std::uint32_t pairings = 0, logs = 0, recents = 0;
  bool crash_removed = false;
  if (opts.pairings) {
    for (const auto& r : store.records()) {
      std::error_code ec;
      // Counted before the removal. A second record with the same project and kind finds the file
      // gone and adds nothing; removal still runs, since images and URL files can exist without a
      // session.
      if (fs::exists(cli::pairing_store::session_file_path(r.project, r.kind), ec)) ++pairings;
      NIMBOLUX_CHECK(remove_pairing_files(r.project, r.kind.str()));
    }
  }
  if (opts.logs) {
    std::vector<fs::path> seen;
    for (const auto& r : store.records()) {
      bool dup = false;
      // Logs belong to a project, not to a kind, so a project is handled once however many records
      // name it.
      for (const auto& s : seen) dup = dup || cli::same_path(s, r.project);
      if (dup) continue;
      seen.push_back(r.project);
      const fs::path state = r.project / kStateFolder;
      // Counts cli.log alone; removed archives do not show in the total.
      if (NIMBOLUX_TRY(remove_file_if_exists(state / "cli.log"))) ++logs;
      // The rotated archives hold the same session history.
      remove_matching(state, [](std::string_view name) {
        return starts_with(name, "cli-") && (ends_with(name, ".log") || ends_with(name, ".log.gz"));
      });
    }
  }
  if (opts.recents) {
    // Saves an empty store over the file; the loaded store still has the records to count.
    NIMBOLUX_CHECK(cli::RecentStore().save(recent_path));
    recents = static_cast<std::uint32_t>(store.records().size());
  }
  if (opts.crash_log) {
    if (auto path = crash_log_path()) crash_removed = NIMBOLUX_TRY(remove_file_if_exists(*path));
  }
  return Json{{"pairings_removed", pairings},
              {"logs_removed", logs},
              {"recents_removed", recents},
              {"crash_log_removed", crash_removed}};
}

}  // namespace nimbolux::desktop
