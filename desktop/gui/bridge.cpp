#include "bridge.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app_state.hpp"
#include "shell_ops.hpp"
#include "test_modes.hpp"
#include "window.hpp"

#include "nimbolux/desktop/dispatcher.hpp"

namespace nimbolux::desktop {
namespace {

// The page's side of the bridge: invoke(cmd, args) → Promise, listen(event, handler).
constexpr const char* kBridgeScript = R"js(
(() => {
  const listeners = new Map();
  const invoke = async (cmd, args) => {
    const raw = await window.webkit.messageHandlers.nimbolux.postMessage({cmd, args: args ?? {}});
    // The reply comes as JSON text, so objects keep their keys in the order written.
    const reply = typeof raw === "string" ? JSON.parse(raw) : raw;
    if (reply && reply.ok) return reply.value;
    throw (reply ? reply.error : "no reply");
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  };
  const dispatch = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h({event, payload});
  };
  window.__nimbolux = {invoke, listen};
  if (!window.__nimboluxNative) window.__nimboluxNative = {dispatch};
})();
)js";

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply pending, const CommandAnswer& answer) {
  Json wrapped = answer.ok ? Json{{"ok", true}, {"value", answer.value}} : Json{{"ok", false}, {"error", answer.value}};
  const std::string text = wrapped.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& app = *static_cast<App*>(data);
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Only the page of our own scheme may call in.
  const char* uri = webkit_web_view_get_uri(app.view);
  if (!uri || std::string_view(uri).substr(0, std::string_view(kScheme).size() + 3) != std::string(kScheme) + "://") {
    send_reply(pending, CommandAnswer::reject("calls are accepted from the application's own page only"));
    return TRUE;
  }
  char* text = jsc_value_to_json(message, 0);
  Json call = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    send_reply(pending, CommandAnswer::reject("malformed call"));
    return TRUE;
  }
  std::string cmd = call["cmd"].get<std::string>();
  const Json args = call.contains("args") ? call["args"] : Json::object();
  if (!app.invoked) {
    app.invoked = true;
    start_test_modes(app);
  }
  auto respond = [pending](CommandAnswer answer) {
    // Replies go back on the main loop, whichever thread answered.
    auto* boxed = new std::pair<PendingReply, CommandAnswer>(pending, std::move(answer));
    g_main_context_invoke(nullptr, [](gpointer d) -> gboolean {
      std::unique_ptr<std::pair<PendingReply, CommandAnswer>> b(static_cast<std::pair<PendingReply, CommandAnswer>*>(d));
      send_reply(b->first, b->second);
      return G_SOURCE_REMOVE;
    }, boxed);
  };
  if (cmd.rfind("plugin:updater|", 0) == 0 && shell_operation_admitted(cmd)) {
    updater_operation(app, cmd, respond);
    return TRUE;
  }
  if (cmd.rfind("plugin:", 0) == 0) {
    send_reply(pending, shell_operation(app, cmd, args));
    return TRUE;
  }
  const std::string name = cmd;
  if (!dispatch_command(app.services, std::move(cmd), CommandPayload::json(nlohmann::json::parse(args.dump())),
                        respond))
    send_reply(pending, CommandAnswer::reject(command_not_found(name)));
  return TRUE;
}

gboolean send_next_batch(gpointer data);

// The test page has only dispatch().
constexpr const char* kDispatchBatch =
    "const native = window.__nimboluxNative;\n"
    "if (!native) return null;\n"
    "const batch = JSON.parse(text);\n"
    "if (native.dispatchBatch) return native.dispatchBatch(batch);\n"
    "for (const [event, payload] of batch) native.dispatch(event, payload);\n"
    "return null;";

// Two batches on their way keep the page busy while the next is prepared and sent.
constexpr int kBatchesInFlight = 2;
// A batch the page has not answered within this is taken as answered: a page that went away or
// a terminal closed under its writes never stops the output of every other tab.
constexpr guint kBatchAnswerLimitMs = 3000;

struct SentBatch {
  App* app;
  bool answered = false;
};

// Called by the page's answer and by the time limit, whichever comes first; the other is ignored.
void batch_answered(const std::shared_ptr<SentBatch>& sent) {
  if (sent->answered) return;
  sent->answered = true;
  App& app = *sent->app;
  --app.events.in_flight;
  if (!app.events.queue.empty()) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, send_next_batch, &app, nullptr);
}

// A batch goes once fewer than kBatchesInFlight are unanswered; the page answers when its
// terminals are under their low mark, so a flood is paced by what the page draws.
gboolean send_next_batch(gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.events.in_flight >= kBatchesInFlight || !app.view || !app.sink->attached()) return G_SOURCE_REMOVE;
  const std::string batch = app.events.queue.take();
  if (batch.empty()) return G_SOURCE_REMOVE;
  ++app.events.in_flight;
  // The batch goes as the text of an argument, for JSON.parse: written into the function's source,
  // every batch was a new script for the engine to parse, at a cost that held up the page's input.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(batch.c_str()));
  auto sent = std::make_shared<SentBatch>(SentBatch{&app});
  webkit_web_view_call_async_javascript_function(
      app.view, kDispatchBatch, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer d) {
        std::unique_ptr<std::shared_ptr<SentBatch>> sent(static_cast<std::shared_ptr<SentBatch>*>(d));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        batch_answered(*sent);
      },
      new std::shared_ptr<SentBatch>(sent));
  g_timeout_add_full(G_PRIORITY_DEFAULT, kBatchAnswerLimitMs, [](gpointer d) -> gboolean {
    batch_answered(*static_cast<std::shared_ptr<SentBatch>*>(d));
    return G_SOURCE_REMOVE;
  }, new std::shared_ptr<SentBatch>(sent), [](gpointer d) { delete static_cast<std::shared_ptr<SentBatch>*>(d); });
  // The second batch right behind the first.
  if (app.events.in_flight < kBatchesInFlight && !app.events.queue.empty())
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, send_next_batch, &app, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

void install_bridge(App& app, WebKitUserContentManager* content) {
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::nimbolux", G_CALLBACK(on_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "nimbolux", nullptr);
}

void emit_event(App& app, const std::string& name, const Json& payload) {
  const std::string script = "window.__nimboluxNative && window.__nimboluxNative.dispatch(" + Json(name).dump() +
                             ", " + payload.dump() + ");";
  webkit_web_view_evaluate_javascript(app.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void emit_event_on_main(App& app, std::string name, Json payload) {
  // Below input and drawing: a flood of output never holds up a click.
  if (app.events.queue.push(name, payload)) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, send_next_batch, &app, nullptr);
}

void emit_output_on_main(App& app, std::string_view id, std::span<const std::uint8_t> bytes) {
  if (app.events.queue.push_output(id, bytes)) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, send_next_batch, &app, nullptr);
}

void stop_event_delivery(App& app) { app.events.queue.close(); }

}  // namespace nimbolux::desktop
