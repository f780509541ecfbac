// The bridge between the real page and a recording command target, in the real
// WebKitGTK engine under an Xvfb display of the test's own. Every call the page
// makes is settled exactly once: by an answer that comes later, by a rejection when
// the answer is dropped, and never into a page loaded after the call was made.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gtk_on_xvfb.h"
#include "recording_target.h"
#include "shell/bridge.h"
#include "shell/gobject.h"
#include "shell/page_scheme.h"
#include "shell/window.h"

namespace brixel::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the main loop until `done` holds, at most `limit`; true when it held.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

void on_load(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer finished) {
  if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(finished);
}

class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    target.hold_lock_answers = true;
    g_signal_connect(window.web_view(), "load-changed", G_CALLBACK(on_load), &loads);
    window.load_page();
    ASSERT_TRUE(run_until([&] { return loads == 1; })) << "the page did not load";
    settle_start();
  }

  // The page asks a few things as it starts; they are answered before a test begins.
  void settle_start() {
    ASSERT_TRUE(run_until([&] {
      return std::find(target.calls.begin(), target.calls.end(), "diag") != target.calls.end();
    }));
    run_until([] { return false; }, 300ms);
  }

  void reload() {
    const int before = loads;
    webkit_web_view_reload(window.web_view());
    ASSERT_TRUE(run_until([&] { return loads > before; })) << "the page did not load again";
    settle_start();
  }

  // Runs `body` as an async function in the page and gives back its JSON result.
  json js(const std::string& body) {
    struct Result {
      bool done = false;
      json value;
    } result;
    webkit_web_view_call_async_javascript_function(
        window.web_view(), ("return JSON.stringify(await (async () => {" + body + "})());").c_str(),
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* raw_error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), res, &raw_error);
          GErrorPtr error(raw_error);
          if (value != nullptr) {
            GCharPtr text(jsc_value_to_string(value));
            out->value = json::parse(text.get(), nullptr, false);
            g_object_unref(value);
          } else {
            out->value = json{{"js error", error ? error->message : "unknown"}};
          }
          out->done = true;
        },
        &result);
    EXPECT_TRUE(run_until([&] { return result.done; }));
    return result.value;
  }

  // Calls `lock` in the page and notes how it settled in window.__settled.
  void start_lock() {
    js(R"(window.__settled = [];
          window.brixel.invoke("lock").then((v) => __settled.push(["resolved", v]),
                                            (e) => __settled.push(["rejected", e.message]));
          return null;)");
    ASSERT_TRUE(run_until([&] { return !target.held_lock_answers.empty(); }));
  }

  json settled() { return js("return window.__settled;"); }

  // Waits a moment for anything the page might still be told.
  json settled_after_a_while() {
    run_until([] { return false; }, 300ms);
    return settled();
  }

  MainWindow window;
  testing::RecordingTarget target;
  Bridge bridge{window.web_view(), target, window};
  int loads = 0;
};

TEST_F(PageBridge, ALockAnsweredLaterSettlesThePagesCallOnceWithTheAnswer) {
  start_lock();
  EXPECT_EQ(settled_after_a_while(), json::array());  // open until the session answers
  // The page is not held up meanwhile: other calls are answered at once.
  EXPECT_EQ(js(R"(return await window.brixel.invoke("lock_info");)"),
            json::parse(R"({"refusal":null,"settings":false,"exit_code":null,"giving_back":false,
                            "unlock_after":0,"lock_pointer":true,"screen":"page"})"));

  auto answer = std::move(target.held_lock_answers.front());
  target.held_lock_answers.clear();
  answer("ok");
  answer("no_permission");  // a second answer changes nothing
  ASSERT_TRUE(run_until([&] { return settled().size() == 1; }));
  EXPECT_EQ(settled_after_a_while(), json::parse(R"([["resolved", "ok"]])"));
}

TEST_F(PageBridge, ALockWhoseAnswerIsDroppedIsRejected) {
  start_lock();
  target.held_lock_answers.clear();  // whoever held the answer let go of it
  ASSERT_TRUE(run_until([&] { return settled().size() == 1; }));
  EXPECT_EQ(settled_after_a_while(),
            json::parse(R"([["rejected", "the call ended without an answer"]])"));
}

// The page's call ids start again at 1 in a new page: an answer still owed to the
// old page must not settle the new page's call of the same number.
TEST_F(PageBridge, AnAnswerOwedToAPageThatWentAwayNeverReachesTheNextPage) {
  start_lock();
  auto owed_to_the_old_page = std::move(target.held_lock_answers.front());
  target.held_lock_answers.clear();
  reload();
  start_lock();  // the page made the same calls before it as the old one did: the same id

  owed_to_the_old_page("no_permission");
  EXPECT_EQ(settled_after_a_while(), json::array());
  target.held_lock_answers.front()("ok");
  ASSERT_TRUE(run_until([&] { return settled().size() == 1; }));
  EXPECT_EQ(settled_after_a_while(), json::parse(R"([["resolved", "ok"]])"));
}

}  // namespace
}  // namespace brixel::shell

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  brixel::testing::add_gtk_on_xvfb();
  return RUN_ALL_TESTS();
}
