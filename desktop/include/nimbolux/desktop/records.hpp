// The record arguments of the settings commands, read as the JSON reader
// reads a struct: an object by field name, or an array of the fields in order.
#pragma once

#include "nimbolux/cli/config.hpp"
#include "nimbolux/desktop/command.hpp"
#include "nimbolux/desktop/devices.hpp"

namespace nimbolux::desktop {

// ConfigDto under `key`: absent lists are empty, an absent return_to_launcher is true.
CommandResult<cli::Config> decode_config_dto(const CommandArgs& args, std::string_view key);
// ClearOpts under `key`: four booleans, an absent one false; at most four in an array.
CommandResult<ClearOpts> decode_clear_opts(const CommandArgs& args, std::string_view key);

}  // namespace nimbolux::desktop
