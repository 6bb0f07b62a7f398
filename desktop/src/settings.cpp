/*
 * Loads and saves the user's configuration and the list of recent sessions, and turns both into
 * JSON. Each function looks up its file path anew and keeps nothing between calls, so a change on
 * disk is seen at the next call. Failures travel back to the caller as the error of the Result.
 */
#include "nimbolux/desktop/settings.hpp"

#include "nimbolux/cli/recent_store.hpp"

namespace nimbolux::desktop {

Result<cli::Config> load_config() {
  auto path = NIMBOLUX_TRY(cli::config_file_path());
  return cli::Config::load(path);
}

Json config_dto(const cli::Config& config) {
  Json favorites = Json::array();
  for (const auto& f : config.favorites) favorites.push_back(path_text(f));
  Json tools = Json::array();
  for (const auto& t : config.tools)
    tools.push_back(Json{{"name", t.name}, {"label", optional_text(t.label)}, {"cmd", t.cmd}, {"args", t.args}});
  return Json{{"default_relay", optional_text(config.default_relay)},
              {"default_tool", optional_text(config.default_tool)},
              {"favorites", std::move(favorites)},
              {"tools", std::move(tools)},
              {"return_to_launcher", config.return_to_launcher}};
}

Result<Json> get_config() { return config_dto(NIMBOLUX_TRY(load_config())); }

Result<void> save_config(const cli::Config& config) {
  auto path = NIMBOLUX_TRY(cli::config_file_path());
  return config.save(path);
}

Result<Json> list_recents() {
  auto path = NIMBOLUX_TRY(cli::recent_file_path());
  auto store = NIMBOLUX_TRY(cli::RecentStore::load(path));
  Json out = Json::array();
  for (const auto& r : store.records())
    out.push_back(Json{{"id", r.id}, {"kind", r.kind.str()}, {"project", path_text(r.project)}, {"relay", r.relay}});
  return out;
}

Result<void> forget_recent(std::string_view selector) {
  auto path = NIMBOLUX_TRY(cli::recent_file_path());
  // Under the store's lock, so a session starting at the same moment loses nothing.
  std::optional<Error> refused;
  // The callback can return only a bool, so the reason a selector was refused leaves the lambda
  // through `refused`.
  auto updated = cli::update_recent_file(path, [&](cli::RecentStore& store) {
    auto removed = store.forget(selector);
    if (!removed.ok()) {
      refused = std::move(removed).error();
      return false;
    }
    return true;
  });
  // Checked before `updated`, so the caller gets the store's own reason, such as a selector it
  // cannot forget, rather than the outcome of the file update.
  if (refused) return fail(std::move(*refused));
  return updated;
}

}  // namespace nimbolux::desktop
