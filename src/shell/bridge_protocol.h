#pragma once
// The bridge's wire format. Page to native: one JSON text per message,
//   {"id": N, "op": "invoke", "command": NAME, "args": {...}}
//   {"id": N, "op": "fullscreen", "on": BOOL}
//   {"id": N, "op": "center"}    {"id": N, "op": "version"}
// Native to page: a script the view runs,
//   window.__brixelNative.settle(ID, OK, VALUE)          answers call ID
//   window.__brixelNative&&window.__brixelNative.dispatch(EVENT, PAYLOAD)
// Pure functions: callable from any thread.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brixel::shell::protocol {

struct Invoke {
  std::string command;
  nlohmann::json args;
};
struct Fullscreen {
  bool on;
};
struct Center {};
struct Version {};
// Well-formed enough to answer, but not a valid request: answered with a rejection.
struct Malformed {
  std::string why;
};

using Operation = std::variant<Invoke, Fullscreen, Center, Version, Malformed>;

struct Message {
  double id;  // a positive whole number the page chose; echoed in the answer
  Operation op;
};

// nullopt when the text carries no usable call id, so it cannot even be answered.
std::optional<Message> decode_message(std::string_view text);

// The script that answers call `id`.
std::string settle_script(double id, bool ok, const nlohmann::json& value);

// The script that hands `event` to the page's listeners. nullopt when the payload
// is not one JSON text: it goes into a script, so it must be JSON and nothing else.
// The payload's members keep the order the sender wrote them in.
std::optional<std::string> event_script(std::string_view event, std::string_view payload_json);

}  // namespace brixel::shell::protocol
