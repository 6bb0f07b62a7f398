// The side panel's front-end commands by name: 24 of them, each decoding its
// arguments by key and running its git or file operation on the calling
// thread (a thread of the runtime's blocking pool).
//
//   if (is_panel_command(name))
//     runtime.spawn_command([args = CommandArgs(name, payload)] { return run_panel_command(args); }, respond);
#pragma once

#include <string_view>

#include "nimbolux/desktop/command.hpp"

namespace nimbolux::desktop {

bool is_panel_command(std::string_view name);
// The answer of one panel command; an unknown name answers "Command {} not found".
CommandAnswer run_panel_command(const CommandArgs& args);

}  // namespace nimbolux::desktop
