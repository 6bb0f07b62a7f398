// Unicode helpers of the workspace layer, shared with the desktop panels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbolux::workspace::text {

// Whether a code point is Unicode White_Space; false for a negative one (invalid UTF-8).
bool is_unicode_space(std::int32_t c);

// The code point that ends s[start, i), with i moved back to its first byte
// (ICU's U8_PREV); negative for invalid UTF-8.
std::int32_t previous_code_point(std::string_view s, std::int32_t start, std::int32_t& i);

// Strips Unicode White_Space at both ends; invalid UTF-8 is never stripped.
std::string_view trim_unicode_space(std::string_view s);

// Full Unicode lowercase mapping (locale independent, final sigma included).
// Invalid UTF-8 is first replaced by U+FFFD.
std::string to_lower(std::string_view s);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace nimbolux::workspace::text
