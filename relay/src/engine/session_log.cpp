/*
 * Sends a session's log line to its own sink if set, otherwise to the shared log.
 */
#include "nimbolux/relay/engine/session_log.hpp"

#include "nimbolux/cli/logging.hpp"

namespace nimbolux::relay {

void write_session_log(const SessionLog& log, std::string_view level, std::string_view line) {
  if (log) log(level, line);
  else cli::logging::write_log_line(level, line);
}

}  // namespace nimbolux::relay
