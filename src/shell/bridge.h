#pragma once
// The page's command bridge: commands with call ids, window operations, the
// version, and events pushed to the page. Main thread only.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shell/bridge_protocol.h"
#include "shell/commands.h"
#include "shell/window.h"

namespace brixel::shell {

class Bridge {
 public:
  // Installs the page-side script and the message handler on `view`. The bridge
  // follows the view without keeping it alive: once the view is gone, events and
  // answers are dropped. Destroying the bridge detaches it from the view.
  Bridge(WebKitWebView* view, CommandTarget& commands, WindowOps& window);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge();

  // Delivers an event to every listener of `event` in the page.
  void deliver_event(const std::string& event, const std::string& payload_json);

  // Handles one raw message from the page; public for the tests. Every call that
  // carries an id is settled exactly once: answered, rejected, or, for an answer
  // that comes later, dropped with the page that made it (a page that went away or
  // was loaded anew).
  void handle_message(const std::string& message);

  // Counts the pages shown: raised when a page is committed or its process ends.
  std::uint64_t page_generation() const { return page_generation_; }
  void page_gone() { ++page_generation_; }

 private:
  class PageCall;
  void dispatch(double id, const protocol::Operation& operation);
  void start_later(double id, const Deferred& later);
  void settle(double id, bool ok, const nlohmann::json& value);
  void run_script(const std::string& script);
  // The view while it exists (a new reference), else null.
  GObjectPtr<WebKitWebView> view() const;
  // True when the view exists and shows our own page.
  bool showing_page() const;

  mutable GWeakRef view_;
  GObjectPtr<WebKitUserContentManager> manager_;
  CommandTarget& commands_;
  WindowOps& window_;
  std::uint64_t page_generation_ = 0;
  // Cleared when the bridge goes, so an answer arriving afterwards goes nowhere.
  std::shared_ptr<Bridge*> self_ = std::make_shared<Bridge*>(this);
};

// The script injected at document start that gives the page `window.brixel`.
extern const char* const kBridgeScript;

}  // namespace brixel::shell
