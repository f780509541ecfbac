#include "shell/bridge.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "build_config.h"
#include "common/log_line.h"
#include "i18n/page_texts.h"
#include "shell/bridge_protocol.h"
#include "shell/page_scheme.h"

namespace brixel::shell {
namespace {

using nlohmann::json;

constexpr const char* kHandlerName = "brixel";

void on_script_message(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                       gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;  // the bridge script only ever posts text
  GCharPtr text(jsc_value_to_string(value));
  // Never unwind into WebKit. handle_message settles every call it can read an id
  // from; what still escapes is a message that could not even be read.
  try {
    static_cast<Bridge*>(self)->handle_message(text.get());
  } catch (const std::exception& error) {
    log_line(std::string("a message from the page was dropped: ") + error.what());
  } catch (...) {
    log_line("a message from the page was dropped: unknown exception");
  }
}

// A new document in the view, or its process gone: answers still owed to the old
// page must not reach the new one, whose call ids start again at 1.
void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Bridge*>(self)->page_gone();
}

void on_web_process_terminated(WebKitWebView* /*view*/,
                               WebKitWebProcessTerminationReason /*reason*/, gpointer self) {
  static_cast<Bridge*>(self)->page_gone();
}

}  // namespace

const char* const kBridgeScript = R"JS((() => {
  "use strict";
  if (window.brixel) return;
  const native = window.webkit.messageHandlers.brixel;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function call(op, fields) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        native.postMessage(JSON.stringify(Object.assign({ id, op }, fields)));
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }

  Object.defineProperty(window, "__brixelNative", { value: Object.freeze({
    settle(id, ok, value) {
      const waiter = pending.get(id);
      if (!waiter) return;
      pending.delete(id);
      if (ok) waiter.resolve(value); else waiter.reject(new Error(value));
    },
    dispatch(event, payload) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      for (const handler of [...handlers.values()]) {
        try { handler({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  }) });

  Object.defineProperty(window, "brixel", { value: Object.freeze({
    invoke: (command, args = {}) => call("invoke", { command, args }),
    listen(event, handler) {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => { listeners.get(event)?.delete(id); });
    },
    setFullscreen: (on) => call("fullscreen", { on }),
    center: () => call("center", {}),
    version: () => call("version", {}),
  }) });
})();)JS";

Bridge::Bridge(WebKitWebView* view, CommandTarget& commands, WindowOps& window)
    : commands_(commands), window_(window) {
  g_weak_ref_init(&view_, view);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  manager_.reset(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager)));
  g_signal_connect(manager, "script-message-received::brixel", G_CALLBACK(on_script_message), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  webkit_user_content_manager_register_script_message_handler(manager, kHandlerName);
  // Only the page's own top frame gets the bridge, and its texts before its own
  // script runs, so the first render is already in the user's language.
  const std::string every_page_address = std::string(kPageUri) + "*";
  const char* allow[] = {every_page_address.c_str(), nullptr};
  for (const std::string& source : {i18n::page_texts_script(), std::string(kBridgeScript)}) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
}

Bridge::~Bridge() {
  *self_ = nullptr;
  g_signal_handlers_disconnect_by_data(manager_.get(), this);
  if (const GObjectPtr<WebKitWebView> current = view()) {
    g_signal_handlers_disconnect_by_data(current.get(), this);
  }
  g_weak_ref_clear(&view_);
}

// One call whose answer comes later. Settled once: by its answer, or, if whoever
// holds it lets go without answering, by a rejection. Either goes to the page that
// made the call only while that page is still shown.
class Bridge::PageCall {
 public:
  PageCall(std::weak_ptr<Bridge*> bridge, double id, std::uint64_t generation)
      : bridge_(std::move(bridge)), id_(id), generation_(generation) {}
  PageCall(const PageCall&) = delete;
  PageCall& operator=(const PageCall&) = delete;
  ~PageCall() {
    if (!settled_) settle(false, json("the call ended without an answer"));
  }

  void settle(bool ok, const json& value) {
    if (settled_) return;
    settled_ = true;
    const std::shared_ptr<Bridge*> bridge = bridge_.lock();
    if (!bridge || *bridge == nullptr) return;                // the program is ending
    if ((*bridge)->page_generation() != generation_) return;  // its page went away
    (*bridge)->settle(id_, ok, value);
  }

 private:
  std::weak_ptr<Bridge*> bridge_;
  double id_;
  std::uint64_t generation_;
  bool settled_ = false;
};

void Bridge::start_later(double id, const Deferred& later) {
  auto call = std::make_shared<PageCall>(self_, id, page_generation_);
  later.start([call](const json& answer) { call->settle(true, answer); },
              [call](const std::string& message) { call->settle(false, json(message)); });
}

GObjectPtr<WebKitWebView> Bridge::view() const {
  return GObjectPtr<WebKitWebView>(static_cast<WebKitWebView*>(g_weak_ref_get(&view_)));
}

bool Bridge::showing_page() const {
  const GObjectPtr<WebKitWebView> current = view();
  if (!current) return false;
  const char* uri = webkit_web_view_get_uri(current.get());
  return uri != nullptr && is_page_origin(uri);
}

void Bridge::handle_message(const std::string& message) {
  // A message from any other origin is refused: only our own page may command us.
  if (!showing_page()) return;

  const auto decoded = protocol::decode_message(message);
  if (!decoded) return;  // no call id: nothing to answer
  const double id = decoded->id;
  const auto reject = [&](const std::string& why) { settle(id, false, json(why)); };

  try {
    dispatch(id, decoded->op);
  } catch (const std::exception& error) {
    log_line(std::string("a call from the page failed: ") + error.what());
    reject(std::string("the call failed: ") + error.what());
  } catch (...) {
    log_line("a call from the page failed: unknown exception");
    reject("the call failed");
  }
}

void Bridge::dispatch(double id, const protocol::Operation& operation) {
  const auto reject = [&](const std::string& why) { settle(id, false, json(why)); };
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, protocol::Invoke>) {
          CommandResult result = dispatch_command(op.command, op.args, commands_);
          if (auto* error = std::get_if<CommandError>(&result)) return reject(error->message);
          if (auto* later = std::get_if<Deferred>(&result)) return start_later(id, *later);
          settle(id, true, std::get<json>(result));
        } else if constexpr (std::is_same_v<Op, protocol::Fullscreen>) {
          if (!window_.set_fullscreen(op.on)) return reject("the window cannot be asked");
          settle(id, true, nullptr);
        } else if constexpr (std::is_same_v<Op, protocol::Center>) {
          if (!window_.center()) return reject("the window cannot be moved");
          settle(id, true, nullptr);
        } else if constexpr (std::is_same_v<Op, protocol::Version>) {
          settle(id, true, config::kVersion);
        } else {
          reject(op.why);
        }
      },
      operation);
}

void Bridge::settle(double id, bool ok, const json& value) {
  run_script(protocol::settle_script(id, ok, value));
}

void Bridge::deliver_event(const std::string& event, const std::string& payload_json) {
  if (!showing_page()) return;
  if (auto script = protocol::event_script(event, payload_json)) run_script(*script);
}

void Bridge::run_script(const std::string& script) {
  const GObjectPtr<WebKitWebView> current = view();
  if (!current) return;  // the window is gone, and the page with it
  webkit_web_view_evaluate_javascript(current.get(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace brixel::shell
