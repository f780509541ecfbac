/*
 * Draws the letters one by one from a generator that lives for a single call, so concurrent
 * callers share no state.
 */
#include "lock/session/fresh_exit_code.h"

#include <glib.h>

#include <memory>

namespace brixel::lock {
namespace {

constexpr char kExitCodeLetters[] = "acdefghjkmnprstuvwxy";
constexpr int kExitCodeLength = 8;

}  // namespace

std::string make_exit_code() {
  const std::unique_ptr<GRand, decltype(&g_rand_free)> generator(g_rand_new(), &g_rand_free);
  std::string code;
  for (int i = 0; i < kExitCodeLength; ++i) {
    // The upper bound is exclusive and sizeof counts the closing NUL: 21 - 1 gives indexes 0 to
    // 19.
    code += kExitCodeLetters[g_rand_int_range(generator.get(), 0, sizeof kExitCodeLetters - 1)];
  }
  return code;
}

}  // namespace brixel::lock
