// Where a relay session's pieces log: a sink the caller gives (tests, the
// runner's own), or the CLI log when none is given.
#pragma once

#include <functional>
#include <string_view>

namespace nimbolux::relay {

using SessionLog = std::function<void(std::string_view level, std::string_view line)>;

// One line to `log`, or to the CLI log when `log` is empty.
void write_session_log(const SessionLog& log, std::string_view level, std::string_view line);

}  // namespace nimbolux::relay
