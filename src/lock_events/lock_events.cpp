#include "lock_events/lock_events.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/english_messages.h"
#include "common/log_line.h"
#include "events/events.h"
#include "lock_events/key_channel.h"

namespace brixel::lock_events {
namespace {

using KeyChannel = BoundedRing<KeySeen, 64>;

// Both are filled once, under `init_once`, and cleared by `shutdown`; readers on
// other threads see nothing or the finished value.
std::atomic<KeyChannel*> TX{nullptr};
std::atomic<const events::AppHandle*> APP{nullptr};
std::once_flag init_once;

// The forwarding thread with what it reads and where it sends, joined by `stop`:
// by `shutdown`, or at the latest when the process exits through `exit`.
struct Forwarder {
  std::mutex mutex;
  events::AppHandle app;
  KeyChannel channel;
  std::thread thread;

  ~Forwarder() { stop(); }
  void stop() {
    TX.store(nullptr, std::memory_order_release);
    APP.store(nullptr, std::memory_order_release);
    std::lock_guard lock(mutex);
    if (!thread.joinable()) return;
    app.disconnect();  // lets go of a delivery the main loop will no longer make
    channel.close();
    thread.join();
  }
};
Forwarder FORWARDER;

// Each key waits for the main loop to deliver the one before, so a busy page
// fills the channel and later reports are dropped there, never piled up unbounded.
void forward_keys(KeyChannel& channel, events::AppHandle app) {
  while (const std::optional<KeySeen> key = channel.pop_unless_closed()) {
    // A failed emission is dropped, with a line; the next key goes on as usual.
    try {
      app.emit_and_wait(events::kHookKey, events::hook_key_payload(key->x_keycode, key->down));
    } catch (const std::exception& error) {
      log_line(std::string("key report dropped: ") + error.what());
    } catch (...) {
      log_line("key report dropped: unknown exception");
    }
  }
}

// Without its thread the keys go unreported (the page shows them only in diagnostic
// mode); the events emitted on the calling thread still arrive.
void initialise(const events::AppHandle& app) {
  bool forwarding = false;
  {
    std::lock_guard lock(FORWARDER.mutex);
    FORWARDER.app = app;
    try {
      FORWARDER.thread = std::thread(forward_keys, std::ref(FORWARDER.channel), app);
      forwarding = true;
    } catch (const std::system_error& error) {
      const EnglishMessages english;
      log_line("cannot start the thread that reports keys to the page: " + error.code().message() +
               "; keys go unreported");
    }
  }
  APP.store(&FORWARDER.app, std::memory_order_release);
  if (forwarding) TX.store(&FORWARDER.channel, std::memory_order_release);
}

// Emitted on the calling thread, not through the key channel: these are rare, and
// each must arrive, in order with the others.
void emit_now(std::string_view event, std::string payload) {
  const events::AppHandle* app = APP.load(std::memory_order_acquire);
  if (app == nullptr) return;
  // Emission is best effort: a failure is written down and the caller goes on.
  try {
    app->emit(event, std::move(payload));
  } catch (const std::exception& error) {
    log_line("event " + std::string(event) + " dropped: " + error.what());
  } catch (...) {
    log_line("event " + std::string(event) + " dropped: unknown exception");
  }
}

}  // namespace

void init(events::AppHandle app) {
  std::call_once(init_once, [&] { initialise(app); });
}

void shutdown() {
  FORWARDER.stop();
}

void report_key(std::uint32_t x_keycode, bool down) {
  KeyChannel* channel = TX.load(std::memory_order_acquire);
  if (channel == nullptr) return;
  channel->try_push(KeySeen{x_keycode, down});  // a full channel drops the report
}

void emit_auto_unlock() {
  emit_now(events::kAutoUnlock, std::string(events::kNoPayload));
}

void emit_long_press(bool down) {
  emit_now(events::kLongPress, events::long_press_payload(down));
}

void emit_exit_code(int typed) {
  emit_now(events::kExitCode, events::exit_code_payload(typed));
}

bool is_diag_mode() {
  const char* value = std::getenv("BRIXEL_DIAG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace brixel::lock_events
