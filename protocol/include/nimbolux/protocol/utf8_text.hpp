// UTF-8 helpers shared by the terminal core, the command line, the configuration files and the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbolux::protocol::text {

bool is_valid_utf8(std::string_view s);

// Replaces every invalid sequence by U+FFFD, one per maximal invalid prefix.
std::string to_utf8_lossy(std::string_view s);

// Text that came from a peer (a relay, a server, the network) made safe to
// print, log or pass on: invalid UTF-8 replaced, every control character
// (C0, DEL, C1) and every bidirectional or zero-width format character
// (U+202E, U+2066–U+2069, U+200B–U+200F, U+061C, U+FEFF, …) removed, cut at a character boundary to kUntrustedTextMaxBytes.
inline constexpr std::size_t kUntrustedTextMaxBytes = 8 * 1024;
std::string untrusted_text(std::string_view s);

// Trims Unicode white space at both ends; the input must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

// Columns a terminal gives the text: East Asian wide characters count two.
std::size_t display_width(std::string_view s);

// Unsigned decimal with an optional leading "+", no other characters.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace nimbolux::protocol::text
