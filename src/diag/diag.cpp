#include "diag/diag.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/english_messages.h"
#include "diag/key_channel.h"

namespace brixel::diag {
namespace {

using KeyChannel = BoundedRing<KeySeen, 64>;

// Both are filled once, under `init_once`, and never cleared; readers on other
// threads see either nothing or the finished value.
std::atomic<KeyChannel*> TX{nullptr};
std::atomic<const shell::AppHandle*> APP{nullptr};
std::once_flag init_once;

std::string hook_key_payload(const KeySeen& key) {
  // Ordered, so the members read "vk" then "down" as the page expects.
  return nlohmann::ordered_json{{"vk", key.vk}, {"down", key.down}}.dump();
}

[[noreturn]] void forward_keys(KeyChannel& channel, shell::AppHandle app) {
  for (;;) {
    const KeySeen key = channel.pop();
    try {
      app.emit("hook-key", hook_key_payload(key));
    } catch (...) {
      // A failed emission is dropped; the next key goes on as usual.
    }
  }
}

[[noreturn]] void fatal_spawn_failure(const std::system_error& error) {
  const EnglishMessages english;
  std::fprintf(stderr, "failed to spawn thread: %s\n", error.code().message().c_str());
  std::exit(1);
}

void initialise(const shell::AppHandle& app) {
  // Both live until the process ends: the forwarding thread is never joined and
  // any thread may still be reporting keys during exit.
  static const shell::AppHandle app_copy = app;
  static KeyChannel channel;
  APP.store(&app_copy, std::memory_order_release);
  try {
    std::thread(forward_keys, std::ref(channel), app).detach();
  } catch (const std::system_error& error) {
    fatal_spawn_failure(error);
  }
  TX.store(&channel, std::memory_order_release);
}

}  // namespace

void init(shell::AppHandle app) {
  std::call_once(init_once, [&] { initialise(app); });
}

void report_key(std::uint32_t vk, bool down) {
  KeyChannel* channel = TX.load(std::memory_order_acquire);
  if (channel == nullptr) return;
  channel->try_push(KeySeen{vk, down});  // a full channel drops the report
}

void emit_auto_unlock() {
  const shell::AppHandle* app = APP.load(std::memory_order_acquire);
  if (app == nullptr) return;
  try {
    app->emit("auto-unlock", "null");
  } catch (...) {
    // Emission is best effort.
  }
}

bool is_diag_mode() {
  const char* value = std::getenv("BRIXEL_DIAG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace brixel::diag
