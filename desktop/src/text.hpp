// Text helpers of the desktop layer.
#pragma once

#include <string>
#include <string_view>

namespace nimbolux::desktop::text {

bool valid_utf8(std::string_view s);
// Strips Unicode White_Space at both ends.
std::string_view trim(std::string_view s);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace nimbolux::desktop::text
