// Unicode helpers of the workspace layer, shared with the desktop panels.
#pragma once

#include <string>
#include <string_view>

namespace nimbolux::workspace::text {

// Strips Unicode White_Space at both ends; invalid UTF-8 is never stripped.
std::string_view trim_unicode_space(std::string_view s);

// Full Unicode lowercase mapping (locale independent, final sigma included).
// Invalid UTF-8 is first replaced by U+FFFD.
std::string to_lower(std::string_view s);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace nimbolux::workspace::text
