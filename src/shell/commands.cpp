/*
 * Turns a page's call into an operation on the CommandTarget: dispatch_command finds the name in a
 * fixed table, insists on an object of arguments and runs the matching handler. Handlers that
 * finish at once return their JSON answer; those that wait on the target return a Deferred, which
 * does nothing until started. A bad argument becomes a CommandError before the target is touched.
 */
#include "shell/commands.h"

#include <algorithm>

namespace brixel::shell {
namespace {

using nlohmann::json;

// A number passed as `url` to open_url gives "invalid args `url` for command `open_url`: expected
// a string".
CommandError argument_error(std::string_view command, std::string_view arg, std::string_view why) {
  return {"invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
          "`: " + std::string(why)};
}

// The member `arg`, present and of the JSON type `check` accepts, or an error.
template <typename Check>
std::variant<const json*, CommandError> required(std::string_view command, const json& args,
                                                 const char* arg, Check check,
                                                 const char* type_name) {
  // The pointer handed back points into `args`, so it is good only while the caller keeps `args`;
  // deferred handlers copy the value out of it.
  const auto it = args.find(arg);
  if (it == args.end())
    return argument_error(command, arg, "missing required key " + std::string(arg));
  if (!check(*it)) return argument_error(command, arg, std::string("expected ") + type_name);
  return &*it;
}

// Each handler checks its own arguments; `name` is the command's own, for the
// messages.
using Handler = CommandResult (*)(std::string_view name, const json& args, CommandTarget& target);

// Settles with the target's word even when that is "no_permission": the page's promise resolves
// and Refuse goes unused. `target` is captured by reference, so it must outlive the call.
CommandResult lock(std::string_view, const json&, CommandTarget& target) {
  return Deferred{[&target](Settle settle, Refuse) {
    target.lock([settle = std::move(settle)](const std::string& answer) { settle(json(answer)); });
  }};
}

CommandResult unlock(std::string_view, const json&, CommandTarget& target) {
  target.unlock();
  return json(nullptr);
}

CommandResult lock_info(std::string_view, const json&, CommandTarget& target) {
  return lock_info_answer(target.lock_info());
}

CommandResult open_url(std::string_view name, const json& args, CommandTarget& target) {
  auto url = required(
      name, args, "url", [](const json& v) { return v.is_string(); }, "a string");
  if (auto* error = std::get_if<CommandError>(&url)) return *error;
  target.open_url(std::get<const json*>(url)->get<std::string>());
  return json(nullptr);
}

CommandResult open_accessibility_settings(std::string_view, const json&, CommandTarget& target) {
  return json(target.open_accessibility_settings());
}

CommandResult is_diag_mode(std::string_view, const json&, CommandTarget& target) {
  return json(target.is_diag_mode());
}

CommandResult set_menu_visible(std::string_view name, const json& args, CommandTarget& target) {
  auto visible = required(
      name, args, "visible", [](const json& v) { return v.is_boolean(); }, "a boolean");
  if (auto* error = std::get_if<CommandError>(&visible)) return *error;
  target.set_menu_visible(std::get<const json*>(visible)->get<bool>());
  return json(nullptr);
}

// Starts from the settings the next lock will find and adds a nested "shortcut" object. Its
// "binding" is null, not absent, when no shortcut has been added.
CommandResult get_options(std::string_view, const json&, CommandTarget& target) {
  json answer = lock_options_json(target.get_options());
  const ShortcutInfo shortcut = target.shortcut();
  answer["shortcut"] = json{{"binding", shortcut.binding ? json(*shortcut.binding) : json(nullptr)},
                            {"suggested", shortcut.suggested}};
  return answer;
}

CommandResult set_option(std::string_view name, const json& args, CommandTarget& target) {
  auto option = required(
      name, args, "name", [](const json& v) { return v.is_string(); }, "a string");
  if (auto* error = std::get_if<CommandError>(&option)) return *error;
  // Only the presence of `value` is checked here, so even an explicit null passes; whether it
  // suits the option is for target.set_option to say.
  auto value = required(
      name, args, "value", [](const json&) { return true; }, "a value");
  if (auto* error = std::get_if<CommandError>(&value)) return *error;
  // Both arguments are copied into the closure because it may run after `args` is gone.
  return Deferred{[&target, option_name = std::get<const json*>(option)->get<std::string>(),
                   given = *std::get<const json*>(value)](Settle settle, Refuse refuse) {
    target.set_option(
        option_name, given,
        [option_name, settle = std::move(settle),
         refuse = std::move(refuse)](std::optional<std::string> refused) {
          if (!refused) return settle(json(nullptr));
          // Blames the argument at fault: for a name is_setting does not know, the message is
          // about `name`; for a known one, about `value`. The command is spelled out because the
          // `name` parameter is only a view, which a late answer could not rely on.
          refuse(argument_error("set_option", is_setting(option_name) ? "value" : "name", *refused)
                     .message);
        });
  }};
}

// A refusal by the target is an ordinary answer, such as {"ok": false, "reason": "taken"}, so the
// page's promise still resolves. Only a missing or non-string `binding` is an error.
CommandResult set_shortcut(std::string_view name, const json& args, CommandTarget& target) {
  auto binding = required(
      name, args, "binding", [](const json& v) { return v.is_string(); }, "a string");
  if (auto* error = std::get_if<CommandError>(&binding)) return *error;
  return Deferred{
      [&target, key = std::get<const json*>(binding)->get<std::string>()](Settle settle, Refuse) {
        target.set_shortcut(key, [settle = std::move(settle)](std::optional<std::string> refused) {
          settle(refused ? json{{"ok", false}, {"reason", *refused}} : json{{"ok", true}});
        });
      }};
}

CommandResult remove_shortcut(std::string_view, const json&, CommandTarget& target) {
  return Deferred{[&target](Settle settle, Refuse) {
    target.remove_shortcut([settle = std::move(settle)] { settle(json(nullptr)); });
  }};
}

// Pairs the exact, case-sensitive name the page sends with its handler.
struct Command {
  std::string_view name;
  Handler handler;
};

// Every command the page may call: the only list of them.
constexpr Command kCommands[] = {
    {"lock", lock},
    {"unlock", unlock},
    {"lock_info", lock_info},
    {"open_url", open_url},
    {"open_accessibility_settings", open_accessibility_settings},
    {"is_diag_mode", is_diag_mode},
    {"set_menu_visible", set_menu_visible},
    {"get_options", get_options},
    {"set_option", set_option},
    {"set_shortcut", set_shortcut},
    {"remove_shortcut", remove_shortcut},
};

}  // namespace

CommandResult dispatch_command(std::string_view name, const json& args, CommandTarget& target) {
  const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [name](const Command& c) { return c.name == name; });
  if (command == std::end(kCommands)) {
    return CommandError{"command " + std::string(name) + " not found"};
  }
  // Handlers look members up in `args` without checking its kind, so this must come first. It
  // holds for commands that take no arguments too: they need {}, and null is turned down.
  if (!args.is_object()) {
    return CommandError{"invalid args for command `" + std::string(name) +
                        "`: the arguments must be an object"};
  }
  return command->handler(name, args, target);
}

json lock_info_answer(const LockInfo& info) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
  };
  json answer{{"refusal", text_or_null(info.refusal)},
              {"settings", info.settings},
              {"exit_code", text_or_null(info.exit_code)},
              {"giving_back", info.giving_back}};
  // Left out altogether when there is none, unlike "refusal" and "exit_code", which are then null.
  if (info.record_aside) answer["record_aside"] = *info.record_aside;
  // Merges the options in at the top level, beside the other members; a member of the same name
  // would be overwritten.
  answer.update(lock_options_json(info.options));
  return answer;
}

}  // namespace brixel::shell
