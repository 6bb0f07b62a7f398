// The window's text clipboard: what a paste in a terminal reads.
#pragma once

#include <optional>
#include <string>

#include "nimbolux/desktop/dispatcher.hpp"

namespace nimbolux::desktop {

// The text on the clipboard or the primary selection, none when it holds no text. Main thread only:
// while another program's answer is awaited the main loop keeps running.
CommandResult<std::optional<std::string>> read_clipboard_text(ClipboardSelection selection);

}  // namespace nimbolux::desktop
