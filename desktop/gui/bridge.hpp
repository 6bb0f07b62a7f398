// The page's side of the program: the script that gives the page invoke(cmd, args) and
// listen(event, handler), the calls it makes (answered on the main loop, whichever thread answered),
// and the events the program sends it.
#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <string>
#include <string_view>

#include "nimbolux/desktop/event_queue.hpp"
#include "nimbolux/desktop/events.hpp"

namespace nimbolux::desktop {

struct App;

// Events from any thread on their way to the page: queued, and sent in bounded batches, at most
// two unanswered (the page answers once its terminals have written enough of what they hold).
struct EventDelivery {
  EventQueue queue;
  int in_flight = 0;  // batches sent and not yet answered; main loop only
};

// Gives the page of `content` its side of the bridge and routes its calls to `app`.
void install_bridge(App& app, WebKitUserContentManager* content);

// An event for the page, on the main loop.
void emit_event(App& app, const std::string& name, const Json& payload);
// The same from any thread, through the queue: in the order of the calls of that thread.
void emit_event_on_main(App& app, std::string name, Json payload);
// A session's output the same way, as its bytes.
void emit_output_on_main(App& app, std::string_view id, std::span<const std::uint8_t> bytes);
// Quitting: threads waiting to queue output return, and nothing more reaches the page.
void stop_event_delivery(App& app);

}  // namespace nimbolux::desktop
