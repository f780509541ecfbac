#pragma once
// Answers a request on the page's URI scheme from the asset table.
// Pure functions of their arguments: callable from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "assets/asset_table.h"

namespace brixel::assets {

struct Served {
  std::string bytes;
  std::string_view content_type;
};

// The file for a request path, falling back to the document for names that match
// nothing; a string holds "asset not found: …" when even the document is missing.
std::variant<Served, std::string> resolve(std::string_view uri_path,
                                          std::span<const Asset> table = builtin_assets());

// Percent-decodes, then turns byte sequences that are not UTF-8 into U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Decompresses one stored entry; nullopt when the stream is corrupt or truncated.
std::optional<std::string> decompress(std::span<const std::uint8_t> stored);

}  // namespace brixel::assets
