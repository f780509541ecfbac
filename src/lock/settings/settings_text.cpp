#include "lock/settings/settings_text.h"

#include <glib.h>

#include <algorithm>

#include "common/utf8.h"

namespace brixel::lock::settings {
namespace {

// A white-space character starting at `at`, within `end`; invalid UTF-8 is not space.
bool space_at(const char* at, const char* end) {
  const gunichar c = g_utf8_get_char_validated(at, end - at);
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
  // GLib leaves out two characters of Unicode's White_Space: line tabulation and
  // next line.
  return g_unichar_isspace(c) || c == 0x0B || c == 0x85;
}

std::string_view trim_white_space(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && space_at(begin, end)) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !space_at(last, end)) break;
    end = last;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string_view strip_all(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string clean_value(std::string_view printed) {
  return std::string(trim_white_space(text::replace_invalid_utf8(printed)));
}

std::vector<std::string> parse_xkb_options(std::string_view saved) {
  std::vector<std::string> options;
  const std::string_view text = trim_white_space(saved);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return options;
  std::string_view rest = text.substr(1, text.size() - 2);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    piece = strip_all(strip_all(piece, '\''), '"');
    if (!piece.empty()) options.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return options;
}

std::string locked_xkb_options(std::string_view saved) {
  std::vector<std::string> options = parse_xkb_options(saved);
  // Ctrl+Alt+Backspace would end the X session (and every unsaved file with it), and
  // the grab-breaking keys would end the lock itself.
  // Judged on the name without any quote: the value is quoted again on the way out,
  // and a name that began with a stray quote would then read back as the bare one.
  std::erase_if(options, [](const std::string& option) {
    std::string_view name = option;
    const auto quote = [](char c) { return c == '\'' || c == '"'; };
    while (!name.empty() && quote(name.front())) name.remove_prefix(1);
    while (!name.empty() && quote(name.back())) name.remove_suffix(1);
    return name.starts_with("terminate:") || name == "grab:break_actions";
  });
  for (const char* own : {"caps:none", "numpad:none", "srvrkeys:none"}) {
    if (std::find(options.begin(), options.end(), own) == options.end()) options.push_back(own);
  }
  std::string value = "[";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) value += ", ";
    value += "'" + options[i] + "'";
  }
  return value + "]";
}

std::vector<Shortcut> parse_listed_keys(std::string_view schema, std::string_view printed) {
  std::vector<Shortcut> keys;
  while (!printed.empty()) {
    const std::size_t end = std::min(printed.find('\n'), printed.size());
    const std::string_view line = printed.substr(0, end);
    printed.remove_prefix(std::min(end + 1, printed.size()));
    const std::size_t after_schema = line.find(' ');
    if (after_schema == std::string_view::npos || line.substr(0, after_schema) != schema) continue;
    const std::string_view rest = line.substr(after_schema + 1);
    const std::size_t after_key = rest.find(' ');
    if (after_key == 0 || after_key == std::string_view::npos) continue;
    keys.push_back(Shortcut{std::string(schema), clean_value(rest.substr(0, after_key)),
                            clean_value(rest.substr(after_key + 1))});
  }
  return keys;
}

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
  return all;
}

}  // namespace brixel::lock::settings
