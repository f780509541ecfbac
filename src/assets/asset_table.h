#pragma once
// The page files compiled into the program, brotli-compressed at build time.
// Immutable for the program's whole life: safe to read from any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brixel::assets {

struct Asset {
  std::string_view key;                  // URL path, always starting with "/"
  std::string_view content_type;         // of this file, whichever path led to it
  std::span<const std::uint8_t> stored;  // brotli stream
  std::size_t size;                      // bytes after decompression
  std::string_view csp_hash;             // "'sha256-…'" for scripts, empty otherwise
};

// The four page files: document, script, style sheet, icon.
std::span<const Asset> builtin_assets();

// The 32 x 32 window icon as raw RGBA pixels (4,096 bytes).
std::span<const std::uint8_t> window_icon_rgba();
inline constexpr int kWindowIconSize = 32;

}  // namespace brixel::assets
