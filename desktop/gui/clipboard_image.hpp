// An image the page copies: onto the system clipboard as pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "nimbolux/desktop/dispatcher.hpp"

namespace nimbolux::desktop {

CommandResult<void> copy_png_to_clipboard(const std::vector<std::uint8_t>& bytes);

}  // namespace nimbolux::desktop
