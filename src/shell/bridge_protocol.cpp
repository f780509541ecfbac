#include "shell/bridge_protocol.h"

#include <cmath>

namespace brixel::shell::protocol {
namespace {

using nlohmann::json;

// Largest call id that survives a trip through a JS number exactly.
constexpr double kMaxCallId = 9007199254740991.0;

std::optional<double> call_id(const json& request) {
  const auto it = request.find("id");
  if (it == request.end() || !it->is_number()) return std::nullopt;
  const double id = it->get<double>();
  if (!(id >= 1 && id <= kMaxCallId && std::floor(id) == id)) return std::nullopt;
  return id;
}

Operation decode_operation(json& request) {
  const auto op_it = request.find("op");
  if (op_it == request.end() || !op_it->is_string()) return Malformed{"missing bridge operation"};
  const std::string& op = op_it->get_ref<const std::string&>();
  if (op == "invoke") {
    const auto command = request.find("command");
    if (command == request.end() || !command->is_string()) return Malformed{"invalid command name"};
    const auto args = request.find("args");
    // Moved, never copied: copying recurses once per nesting level, and a page can
    // nest arguments deeply enough to overflow the main thread's stack.
    return Invoke{command->get<std::string>(),
                  args == request.end() ? json::object() : std::move(*args)};
  }
  if (op == "fullscreen") {
    const auto on = request.find("on");
    if (on == request.end() || !on->is_boolean()) return Malformed{"fullscreen wants a boolean"};
    return Fullscreen{on->get<bool>()};
  }
  if (op == "center") return Center{};
  if (op == "version") return Version{};
  return Malformed{"unknown bridge operation"};
}

}  // namespace

std::optional<Message> decode_message(std::string_view text) {
  // No exceptions: invalid JSON, invalid UTF-8 and too-deep nesting all end here.
  json request = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return std::nullopt;
  const auto id = call_id(request);
  if (!id) return std::nullopt;
  return Message{*id, decode_operation(request)};
}

}  // namespace brixel::shell::protocol
