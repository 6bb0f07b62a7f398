// <utility> before the Asio headers (GCC 12).
#include <utility>

#include "nimbolux/relay/session/workspace_link.hpp"

#include <exception>
#include <vector>

#include "nimbolux/cli/logging.hpp"
#include "nimbolux/protocol/plain_msg.hpp"

namespace nimbolux::relay {

namespace diagnostics {

std::string workspace_diagnostic_line(const protocol::WorkspaceRequest& request, std::chrono::nanoseconds elapsed,
                                      std::uint64_t response_bytes,
                                      std::optional<protocol::WorkspaceErrorCode> error_code) {
  // Zero and negative durations are logged as 0, and the rest is cut to whole milliseconds:
  // 1,999,999 ns gives 1.
  const auto ms = elapsed.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string code = "none";
  // The enum value is the index into the name table, so the table must keep the enum's order and
  // cover each code.
  if (error_code) code = std::string(protocol::kWorkspaceErrorCodeNames[static_cast<std::size_t>(*error_code)]);
  return "workspace_request op=" + std::string(protocol::workspace_operation_name(request.index())) +
         " elapsed_ms=" + std::to_string(ms) + " response_bytes=" + std::to_string(response_bytes) +
         " error_code=" + code;
}

}  // namespace diagnostics

protocol::WorkspaceResponseEnvelope execute_workspace_request(workspace::WorkspaceService& service,
                                                              protocol::WorkspaceRequestEnvelope request) {
  // The ids are copied first because the request is moved into the service; after a throw, the
  // moved-from envelope could no longer be relied on to address the error reply.
  std::string request_id = request.request_id;
  std::string project_id = request.project_id;
  try {
    return service.execute(std::move(request));
  } catch (const std::exception&) {
  } catch (...) {
  }
  // Whatever was thrown, the caller gets the same internal error with fixed text, and the
  // exception's own message is not passed on.
  protocol::WorkspaceError error;
  error.code = protocol::WorkspaceErrorCode::internal;
  error.message = "workspace request failed";
  return protocol::WorkspaceResponseEnvelope{
      .request_id = std::move(request_id), .project_id = std::move(project_id), .result = std::move(error)};
}

namespace {

Awaitable<void> workspace_request_task(BlockingPool& pool, std::shared_ptr<workspace::WorkspaceService> service,
                                       Sender<PtyEvent> events, protocol::WorkspaceRequestEnvelope request) {
  const auto start = Clock::now();
  // Kept for the log line, because the request itself moves into the job below.
  const protocol::WorkspaceRequest operation = request.operation;
  // The job holds its own reference to the service, which keeps it alive while the pool thread
  // runs. The lambda is mutable so that the request can be moved out, which makes it good for a
  // single call.
  auto job = [service, request = std::move(request)]() mutable {
    return execute_workspace_request(*service, std::move(request));
  };
  auto running = run_blocking(pool, std::move(job));
  protocol::WorkspaceResponseEnvelope response = co_await std::move(running);
  std::optional<protocol::WorkspaceErrorCode> code;
  if (const auto* error = std::get_if<protocol::WorkspaceError>(&response.result)) code = error->code;
  protocol::PlainMsg message(std::move(response));
  // Measured before the message is moved into the event. It is the encoded length of the whole
  // message, not just of the result inside it.
  const std::uint64_t bytes = protocol::plain_msg_encoded_len(message);
  // The time runs from before the job was queued, so it includes any wait for a pool thread.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  cli::logging::write_log_line("INFO", diagnostics::workspace_diagnostic_line(operation, elapsed, bytes, code));
  auto sending = events.async_send(PtyEvent{PtyEvent::Message{std::move(message)}});
  (void)co_await std::move(sending);
}

Awaitable<void> workspace_event_pump_impl(std::shared_ptr<workspace::WorkspaceService> service,
                                          Sender<PtyEvent> events, CancelToken token, Clock::duration period) {
  // The service rings when a drain has something; an idle workspace costs no wake-up.
  auto [bell_tx, bell_rx] = channel<char>(1);
  // With room for one entry, several rings during a drain collapse into one pending wake-up.
  // Ringing uses try_send, so the service does not wait on this task.
  service->set_event_bell([tx = bell_tx]() mutable { (void)tx.try_send(0); });
  // Removes the bell on each way out, including the early returns after a failed send. The
  // reference stays valid because the coroutine's shared_ptr parameter outlives this local.
  struct BellGuard {
    workspace::WorkspaceService& service;
    ~BellGuard() { service.set_event_bell({}); }
  } bell_guard{*service};
  for (;;) {
    const Clock::time_point drained_at = Clock::now();
    // Draining comes before the first wait, so events queued before the bell was installed still
    // go out. A ring that arrives during the drain stays in the channel and causes another pass.
    std::vector<workspace::ShellTransportEvent> notices = service->shells().drain_transport_events();
    for (auto& notice : notices) {
      auto sending = events.async_send(PtyEvent{PtyEvent::WorkspaceShell{std::move(notice)}});
      if (!co_await std::move(sending)) co_return;
    }
    std::vector<protocol::WorkspaceEventEnvelope> queued = service->drain_events();
    for (auto& event : queued) {
      auto sending = events.async_send(PtyEvent{PtyEvent::Message{protocol::PlainMsg(std::move(event))}});
      if (!co_await std::move(sending)) co_return;
    }
    // Cancellation is listed first and the order is by priority, so it wins when the bell is ready
    // as well.
    auto rung = co_await select(SelectOrder::priority, cancelled(token), recv(bell_rx));
    if (rung.index() == 0) co_return;
    // At most one drain a period, so a shell's burst of output travels in few messages.
    auto waiting = sleep_until(drained_at + period, token);
    // With a period of 50 ms and a drain at 0, a ring at 10 waits until 50, while a ring at 80
    // finds the deadline already past.
    if (!co_await std::move(waiting)) co_return;
  }
}

}  // namespace

void start_workspace_request(const Executor& executor, BlockingPool& pool,
                             std::shared_ptr<workspace::WorkspaceService> service, Sender<PtyEvent> events,
                             protocol::WorkspaceRequestEnvelope request) {
  // The task runs detached and takes no cancel token. The pool is held by plain pointer, so it
  // must outlive the task; the service, sender and request are owned by the task itself.
  asio::co_spawn(
      executor,
      [pool = &pool, service = std::move(service), events = std::move(events),
       request = std::move(request)]() mutable -> Awaitable<void> {
        auto task = workspace_request_task(*pool, std::move(service), std::move(events), std::move(request));
        co_await std::move(task);
      },
      [](std::exception_ptr e) {
        // Exceptions from the service have already become error replies, so one that arrives here
        // came from elsewhere in the task and ends the process.
        if (e) std::terminate();
      });
}

Awaitable<void> workspace_event_pump(std::shared_ptr<workspace::WorkspaceService> service, Sender<PtyEvent> events,
                                     CancelToken token, Clock::duration period) {
  return workspace_event_pump_impl(std::move(service), std::move(events), std::move(token), period);
}

}  // namespace nimbolux::relay
