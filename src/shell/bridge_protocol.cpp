#include "shell/bridge_protocol.h"

#include <cmath>
#include <cstdint>

#include "common/hex.h"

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

// True when text[i..] is the escape "\uXXXX" with XXXX in [lo, hi].
bool escape_in_range(std::string_view text, size_t i, unsigned lo, unsigned hi) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  unsigned value = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = text::hex_digit_value(text[k]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value >= lo && value <= hi;
}

// JSON.stringify writes a lone UTF-16 surrogate (a JS string may hold one) as an
// escape no JSON parser accepts, and the call could then never be answered. It
// stands for no character, so it becomes U+FFFD, as broken text does elsewhere.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\') {
      out += c;
      continue;
    }
    if (escape_in_range(text, i, 0xD800, 0xDBFF) && escape_in_range(text, i + 6, 0xDC00, 0xDFFF)) {
      out.append(text.substr(i, 12));  // a proper pair
      i += 11;
    } else if (escape_in_range(text, i, 0xD800, 0xDFFF)) {
      out += "\\ufffd";
      i += 5;
    } else {
      out += c;  // any other escape, with the character it escapes
      if (i + 1 < text.size()) out += text[++i];
    }
  }
  return out;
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

// JSON text is a JS expression; invalid UTF-8 in a string becomes U+FFFD.
template <typename Json>
std::string to_script(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<Message> decode_message(std::string_view text) {
  // No exceptions: invalid JSON, invalid UTF-8 and too-deep nesting all end here.
  json request = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() && text.find("\\u") != std::string_view::npos) {
    request = json::parse(replace_lone_surrogates(text), nullptr, /*allow_exceptions=*/false);
  }
  if (!request.is_object()) return std::nullopt;
  const auto id = call_id(request);
  if (!id) return std::nullopt;
  return Message{*id, decode_operation(request)};
}

std::string settle_script(double id, bool ok, const json& value) {
  // Call ids are whole numbers the page chose; written as such, not as 7.0.
  return "window.__brixelNative.settle(" + std::to_string(static_cast<std::int64_t>(id)) + "," +
         (ok ? "true" : "false") + "," + to_script(value) + ")";
}

std::optional<std::string> event_script(std::string_view event, std::string_view payload_json) {
  const auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return std::nullopt;
  return "window.__brixelNative&&window.__brixelNative.dispatch(" + to_script(json(event)) + "," +
         to_script(payload) + ")";
}

}  // namespace brixel::shell::protocol
