// Hex text for tests, tools and logs: parse_hex("cd 01 00") ignores blanks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/protocol/decode_error.hpp"

namespace nimbolux::protocol {

// nullopt on a non-hex character or an odd number of digits.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);
// Lower-case, no separators.
std::string to_hex(Bytes bytes);

}  // namespace nimbolux::protocol
