// decompress on arbitrary (mostly corrupt) brotli streams: no crash, no leak, no
// hang, and a stream that decodes does so the same way twice.
#include <cstdint>
#include <span>

#include "assets/resolver.h"
#include "fuzz_check.h"

using brixel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> stored(data, size);
  const auto first = brixel::assets::decompress(stored);
  if (first) check(brixel::assets::decompress(stored) == first, "decoding is not repeatable");
  return 0;
}
