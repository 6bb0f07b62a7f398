// Launch at login: an XDG autostart entry for this executable.
#pragma once

#include "nimbolux/desktop/dispatcher.hpp"

namespace nimbolux::desktop {

CommandAnswer set_autostart(bool enable);
bool autostart_enabled();

}  // namespace nimbolux::desktop
