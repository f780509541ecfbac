// One message from the page, as the bridge gets it: decoded, then, for a command
// call, dispatched to a recording target. Checks that a rejected call runs
// nothing, an accepted one runs exactly its operation with the argument the page
// sent, and that every answer can be written back into the page as a script.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "recording_target.h"
#include "shell/bridge_protocol.h"
#include "shell/commands.h"

using brixel::fuzz::check;
using nlohmann::json;
namespace shell = brixel::shell;

namespace {

// What the call should have run, from the command name and the arguments alone.
std::vector<std::string> expected_calls(const std::string& name, const json& args) {
  if (!args.is_object()) return {};
  if (name == "lock") return {"lock"};
  if (name == "unlock") return {"unlock"};
  if (name == "lock_info") return {"lock_info"};
  if (name == "open_accessibility_settings") return {"settings"};
  if (name == "is_diag_mode") return {"diag"};
  if (name == "open_url") {
    const auto url = args.find("url");
    if (url != args.end() && url->is_string()) return {"open_url:" + url->get<std::string>()};
  }
  if (name == "get_options") return {"get_options", "shortcut"};
  if (name == "remove_shortcut") return {"remove_shortcut"};
  if (name == "set_shortcut") {
    const auto binding = args.find("binding");
    if (binding != args.end() && binding->is_string())
      return {"set_shortcut:" + binding->get<std::string>()};
  }
  if (name == "set_option") {
    const auto option = args.find("name");
    const auto value = args.find("value");
    if (option != args.end() && option->is_string() && value != args.end())
      return {"set_option:" + option->get<std::string>() + "=" +
              value->dump(-1, ' ', false, json::error_handler_t::replace)};
  }
  if (name == "set_menu_visible") {
    const auto visible = args.find("visible");
    if (visible != args.end() && visible->is_boolean())
      return {visible->get<bool>() ? "menu:true" : "menu:false"};
  }
  return {};
}

bool accepted(const std::string& name, const json& args) {
  return args.is_object() && !expected_calls(name, args).empty();
}

// The bridge writes answers into the page as JSON text; that must never throw.
void check_writable(const json& value) {
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  check(!text.empty(), "an answer wrote as empty text");
}

void check_invoke(const shell::protocol::Invoke& call) {
  brixel::testing::RecordingTarget target;
  const auto result = shell::dispatch_command(call.command, call.args, target);
  if (const auto* error = std::get_if<shell::CommandError>(&result)) {
    check(!accepted(call.command, call.args), "a valid call was rejected");
    check(target.calls.empty(), "a rejected call ran an operation");
    check(!error->message.empty(), "a rejection without a reason");
    check_writable(json(error->message));
    return;
  }
  check(accepted(call.command, call.args), "an invalid call was accepted");
  if (const auto* later = std::get_if<shell::Deferred>(&result)) {
    // The lock and the writes to the settings store answer later; started, each runs
    // once and settles or refuses once.
    check(call.command == "lock" || call.command == "set_option" ||
              call.command == "set_shortcut" || call.command == "remove_shortcut",
          "a command that answers at once answered later");
    check(target.calls.empty(), "a deferred call ran before it was started");
    int settled = 0;
    later->start(
        [&](const json& answer) {
          ++settled;
          check_writable(answer);
        },
        [&](const std::string& message) {
          ++settled;
          check(!message.empty(), "a refusal without a reason");
          check_writable(json(message));
        });
    check(settled == 1, "a deferred call did not settle exactly once");
  } else {
    check_writable(std::get<json>(result));
  }
  check(target.calls == expected_calls(call.command, call.args),
        "a call ran the wrong operation or argument");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = shell::protocol::decode_message(text);
  if (!message) return 0;
  check(message->id >= 1, "a call id below 1 was accepted");
  if (const auto* invoke = std::get_if<shell::protocol::Invoke>(&message->op)) {
    check_invoke(*invoke);
  } else if (const auto* malformed = std::get_if<shell::protocol::Malformed>(&message->op)) {
    check_writable(json(malformed->why));
  }
  return 0;
}
