// "get_config", "save_config", "list_recents" and "forget_recent": config.json
// and recent.json read afresh on every call and written at once.
#pragma once

#include <string_view>

#include "nimbolux/cli/config.hpp"
#include "nimbolux/desktop/json.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

// config.json of the configuration directory; the defaults when it is missing.
Result<cli::Config> load_config();

// ConfigDto: default_relay, default_tool, favorites, tools, return_to_launcher.
Json config_dto(const cli::Config& config);

Result<Json> get_config();
Result<void> save_config(const cli::Config& config);
// RecentTargetDto entries {id, kind, project, relay} in store order.
Result<Json> list_recents();
// A 1-based position or an id; the file is written only when one was removed.
Result<void> forget_recent(std::string_view selector);

}  // namespace nimbolux::desktop
