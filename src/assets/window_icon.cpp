/*
 * Exposes the externally linked icon bytes as a span, without copying them.
 */
#include "assets/asset_table.h"

namespace brixel::assets {

extern const std::uint8_t kWindowIcon[];
extern const std::size_t kWindowIcon_size;

std::span<const std::uint8_t> window_icon_rgba() {
  return {kWindowIcon, kWindowIcon_size};
}

}  // namespace brixel::assets
