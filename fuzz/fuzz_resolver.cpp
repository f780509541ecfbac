// The page scheme's request path resolver on arbitrary paths, against the real
// built-in table: every path is answered with one of the four files, whose bytes
// are what the table holds for it, and the content type follows the file served.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "assets/resolver.h"
#include "fuzz_check.h"

using brixel::fuzz::check;
using namespace brixel::assets;

namespace {

// Each stored file decompressed once, keyed by its content type (one file per type).
const std::map<std::string_view, std::string>& expected_bytes() {
  static const auto* files = [] {
    auto* m = new std::map<std::string_view, std::string>;
    for (const Asset& asset : builtin_assets()) {
      auto bytes = decompress(asset.stored);
      check(bytes.has_value(), "a built-in asset does not decompress");
      check(bytes->size() == asset.size, "a built-in asset has the wrong size");
      (*m)[asset.content_type] = std::move(*bytes);
    }
    return m;
  }();
  return *files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto& files = expected_bytes();
  auto result = resolve(path);
  const auto* served = std::get_if<Served>(&result);
  check(served != nullptr, "a request was not answered although the document exists");
  const auto it = files.find(served->content_type);
  check(it != files.end(), "unknown content type served");
  check(served->bytes == it->second, "served bytes differ from the file of that type");
  return 0;
}
