// The phone's workspace requests and the project's events over the relay:
// each request runs on the blocking pool in a task of its own and its answer
// joins the PTY-event queue when it is done (so answers leave in completion
// order); a pump moves the shells' notices and the service's events to the
// same queue every 50 ms, shell notices first.
//
//   start_workspace_request(executor, pool, service, events_tx, std::move(envelope));
//   co_await workspace_event_pump(service, events_tx, token);   // until cancelled or the queue closes
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nimbolux/protocol/workspace_request.hpp"
#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/workspace/service.hpp"

namespace nimbolux::relay {

inline constexpr std::chrono::milliseconds kWorkspaceEventPeriod{50};

namespace diagnostics {
// "workspace_request op={} elapsed_ms={} response_bytes={} error_code={}".
std::string workspace_diagnostic_line(const protocol::WorkspaceRequest& request, std::chrono::nanoseconds elapsed,
                                      std::uint64_t response_bytes,
                                      std::optional<protocol::WorkspaceErrorCode> error_code);
}  // namespace diagnostics

// Runs one request to its answer. An execution that throws still answers:
// a WorkspaceError `internal` under the request's id, so the phone is never
// left waiting for a response that cannot come.
protocol::WorkspaceResponseEnvelope execute_workspace_request(workspace::WorkspaceService& service,
                                                              protocol::WorkspaceRequestEnvelope request);

// Starts the request's task; nobody waits for it. The answer is queued
// (waiting for room) and dropped when the queue has closed.
// The pool must outlive the task (the runtime's own blocking pool does).
void start_workspace_request(const Executor& executor, BlockingPool& pool,
                             std::shared_ptr<workspace::WorkspaceService> service, Sender<PtyEvent> events,
                             protocol::WorkspaceRequestEnvelope request);

// Until cancelled or the queue closes.
Awaitable<void> workspace_event_pump(std::shared_ptr<workspace::WorkspaceService> service, Sender<PtyEvent> events,
                                     CancelToken token, Clock::duration period = kWorkspaceEventPeriod);

}  // namespace nimbolux::relay
