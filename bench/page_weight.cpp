// The compiled-in page's weight: one JSON line with each file's stored (brotli) and
// plain size, and the totals.
#include <cstdio>
#include <string>

#include "assets/asset_table.h"

int main() {
  std::size_t stored = 0, plain = 0;
  std::string files;
  for (const auto& asset : brixel::assets::builtin_assets()) {
    stored += asset.stored.size();
    plain += asset.size;
    if (!files.empty()) files += ",";
    files += "{\"key\":\"" + std::string(asset.key) +
             "\",\"stored\":" + std::to_string(asset.stored.size()) +
             ",\"plain\":" + std::to_string(asset.size) + "}";
  }
  std::printf("{\"stored\":%zu,\"plain\":%zu,\"files\":[%s]}\n", stored, plain, files.c_str());
  return 0;
}
