/*
 * Brings the page's timings into the start-up trace of the benchmark build. trace_page_start hooks
 * the web process launch and the load steps, which are marked as they happen, and injects a script
 * that collects the page's own times. The script posts them once as a JSON object in a string, and
 * on_trace_message turns its entries into marks. Those arrive long after the moments they
 * describe, so they carry their own times.
 */
#include "shell/startup_trace_page.h"

#ifdef BRIXEL_STARTUP_TRACE
#include <nlohmann/json.hpp>

#include <string>

#include "shell/gobject.h"

namespace brixel::shell {
namespace {

// Marks on the page's clock (performance.timeOrigin + now(), in ms since the epoch),
// sent once the first screen has long been painted, so the report costs the start
// nothing. The first frame after the screen is drawn is when the content is painted.
constexpr const char* kPageTraceScript = R"JS((() => {
  const marks = {};
  const at = (name) => { if (!(name in marks)) marks[name] = performance.timeOrigin + performance.now(); };
  at("page.document_start");
  document.addEventListener("DOMContentLoaded", () => at("page.dom_content_loaded"));
  const report = () => {
    const nav = performance.getEntriesByType("navigation")[0];
    if (nav) {
      marks["page.request_start"] = performance.timeOrigin + nav.requestStart;
      marks["page.response_end"] = performance.timeOrigin + nav.responseEnd;
    }
    for (const entry of performance.getEntriesByType("resource")) {
      const kind = entry.name.endsWith(".js") ? "script" : entry.name.endsWith(".css") ? "style" : null;
      if (!kind) continue;
      marks[`page.${kind}_request`] = performance.timeOrigin + entry.startTime;
      marks[`page.${kind}_loaded`] = performance.timeOrigin + entry.responseEnd;
    }
    for (const entry of performance.getEntriesByType("mark")) {
      marks[`page.${entry.name}`] = performance.timeOrigin + entry.startTime;
    }
    for (const entry of performance.getEntriesByType("paint")) {
      marks[`page.${entry.name}`] = performance.timeOrigin + entry.startTime;
    }
    window.webkit.messageHandlers.brixelTrace.postMessage(JSON.stringify(marks));
  };
  const drawn = new MutationObserver(() => {
    if (!document.getElementById("root")?.firstChild) return;
    drawn.disconnect();
    at("page.screen_built");
    requestAnimationFrame(() => {
      at("page.frame_started");
      requestAnimationFrame(() => { at("page.frame_painted"); setTimeout(report, 1000); });
    });
  });
  drawn.observe(document, { childList: true, subtree: true });
})();)JS";

void on_trace_message(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                      gpointer /*unused*/) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // rejects, so nothing is thrown through the C signal code that calls this.
  const auto marks = nlohmann::json::parse(text.get(), nullptr, false);
  if (!marks.is_object()) return;
  for (const auto& [name, epoch_ms] : marks.items()) {
    // Milliseconds become microseconds: 1500.25 is passed on as 1500250. A time that was not
    // finite arrives as null, because JSON has no such numbers, and is skipped.
    if (epoch_ms.is_number()) trace::mark_at(name.c_str(), epoch_ms.get<double>() * 1000);
  }
}

// A redirect is a load event too, but leaves no mark.
void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*unused*/) {
  if (event == WEBKIT_LOAD_STARTED) trace::mark("load_started");
  if (event == WEBKIT_LOAD_COMMITTED) trace::mark("load_committed");
  if (event == WEBKIT_LOAD_FINISHED) trace::mark("load_finished");
}

void on_web_process_launch(WebKitWebContext* /*context*/, gpointer /*unused*/) {
  trace::mark("web_process_launch");
}

}  // namespace

void trace_page_start(WebKitWebView* view) {
  // This signal belongs to the context, not the view, and comes just before a web process is
  // launched, so it must be connected before the first load.
  g_signal_connect(webkit_web_view_get_context(view), "initialize-web-process-extensions",
                   G_CALLBACK(on_web_process_launch), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  // The detail after the colons, the name registered below and the one the script posts to must
  // agree, or the report is lost. Connecting before registering leaves no gap in which a message
  // could go unheard.
  g_signal_connect(manager, "script-message-received::brixelTrace", G_CALLBACK(on_trace_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "brixelTrace");
  WebKitUserScript* script =
      webkit_user_script_new(kPageTraceScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference, so ours can go.
  webkit_user_script_unref(script);
}

void trace_request(const char* path) {
  // "/app.js" is marked as "request /app.js", and a null path as "request ?", since a null pointer
  // must not reach the string concatenation.
  trace::mark((std::string("request ") + (path ? path : "?")).c_str());
}

}  // namespace brixel::shell
#endif
