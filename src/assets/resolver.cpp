/*
 * Turns a request path into the bytes of a compiled-in page file. The path is percent-decoded and
 * becomes an ordered list of table keys, ending with the index document. The first key that is
 * found and whose stream decompresses is served; otherwise the caller gets an error text. Nothing
 * is cached, so each request decompresses its file again.
 */
#include "assets/resolver.h"

#include "common/hex.h"
#include "common/utf8.h"

#include <brotli/decode.h>
#include <glib.h>

#include <memory>

namespace brixel::assets {
namespace {

constexpr size_t kBlock = 4096;

const Asset* find(std::span<const Asset> table, std::string_view key) {
  for (const Asset& asset : table) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it stays as it is: "%2F" becomes 2 * 16 + 15 = 47, '/',
    // while "%2" and "%zz" are kept.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = text::hex_digit_value(text[i + 1]), lo = text::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Repair waits until all bytes are decoded, because one character may span several escapes, as
  // in "%C3%A9".
  return text::replace_invalid_utf8(bytes);
}

std::optional<std::string> decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  uint8_t block[kBlock];
  size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    size_t avail_in = std::min(kBlock, stored.size() - offset);
    const uint8_t* next_in = stored.data() + offset;
    // Input that runs out here means an empty or truncated stream. When the decoder instead needs
    // more output room, the loop goes on without input to drain it.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0) return std::nullopt;
    size_t avail_out = kBlock;
    uint8_t* next_out = block;
    result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // The decoder may leave input unread when the block fills, so the next round resumes where it
    // stopped.
    offset = next_in - stored.data();
    out.append(reinterpret_cast<const char*>(block), kBlock - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
  }
}

std::variant<Served, std::string> resolve(std::string_view uri_path, std::span<const Asset> table) {
  // Only one trailing slash goes: "/" becomes empty and so index.html, and "/a/" tries "/a",
  // "/a.html", "/a/index.html", then "/index.html".
  if (!uri_path.empty() && uri_path.back() == '/') uri_path.remove_suffix(1);
  const std::string decoded = percent_decode_lossy(uri_path);
  std::string name = decoded.empty() ? "index.html" : decoded;
  if (!decoded.empty() && name.front() == '/') name.erase(0, 1);

  struct Candidate {
    std::string key;
    std::string fallback_message;  // empty for the direct hit
  };
  const std::string missing = "Asset `" + name + "` not found; fallback to ";
  const Candidate candidates[] = {
      {"/" + name, ""},
      {"/" + name + ".html", missing + name + ".html"},
      {"/" + name + "/index.html", missing + name + "/index.html"},
      {"/index.html", missing + "index.html"},
  };
  for (const Candidate& candidate : candidates) {
    const Asset* asset = find(table, candidate.key);
    if (!asset) continue;
    // Debug level: shown only with G_MESSAGES_DEBUG, never in normal runs.
    if (!candidate.fallback_message.empty()) g_debug("%s", candidate.fallback_message.c_str());
    // A file that fails to decompress counts as not found, and the next candidate is tried.
    if (auto bytes = decompress(asset->stored))
      return Served{std::move(*bytes), asset->content_type};
  }
  return "asset not found: " + name;
}

}  // namespace brixel::assets
