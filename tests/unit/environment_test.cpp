/*
 * Checks, against the real process environment, that prepare_environment() sets
 * WEBKIT_DISABLE_DMABUF_RENDERER to "1" only when APPIMAGE is present and the variable itself is
 * unset, and otherwise leaves it as it was, even when empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/environment.h"

namespace brixel::shell {
namespace {

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(Environment, DmabufRendererSwitchedOffOnlyInsideAnAppImage) {
  struct Case {
    std::optional<std::string> appimage, before, after;
  } cases[] = {
      {"/tmp/Brixel.AppImage", std::nullopt, "1"},
      {"", std::nullopt, "1"},  // present though empty
      {"x", "0", "0"},
      {"x", "", ""},
      {"x", "yes", "yes"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "0", "0"},
  };
  for (const Case& c : cases) {
    // Both variables belong to the whole process, so each case writes or removes both; otherwise
    // the "1" set in one case would be the next one's starting value.
    set_or_unset("APPIMAGE", c.appimage);
    set_or_unset("WEBKIT_DISABLE_DMABUF_RENDERER", c.before);
    prepare_environment();
    EXPECT_EQ(get("WEBKIT_DISABLE_DMABUF_RENDERER"), c.after)
        << "APPIMAGE=" << c.appimage.value_or("<unset>")
        << " before=" << c.before.value_or("<unset>");
  }
  unsetenv("APPIMAGE");
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}

}  // namespace
}  // namespace brixel::shell
