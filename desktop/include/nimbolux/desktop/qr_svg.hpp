// "render_qr": a text as a QR code in an SVG document of about 180 pixels.
#pragma once

#include <string>
#include <string_view>

#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

inline constexpr int kQrTargetPixels = 180;

// Level M, smallest version; "empty QR payload" for a blank text, "data too
// long" beyond version 40. A NUL inside the text is encoded, never cut.
Result<std::string> render_qr_svg(std::string_view data);

}  // namespace nimbolux::desktop
