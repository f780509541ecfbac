#pragma once
// The bridge's wire format, page to native: one JSON text per message,
//   {"id": N, "op": "invoke", "command": NAME, "args": {...}}
//   {"id": N, "op": "fullscreen", "on": BOOL}
//   {"id": N, "op": "center"}    {"id": N, "op": "version"}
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

}  // namespace brixel::shell::protocol
