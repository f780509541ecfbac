/*
 * Exercises the built-in asset table and the resolver that turns a request path into decompressed
 * bytes with a content type, or into an error string. The tests lean on the table's order:
 * document at 0, script at 1, style sheet at 2. Failure cases pass small tables of their own in
 * place of the built-in one, and served_type() folds both outcomes into one string so they compare
 * as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "assets/resolver.h"

namespace brixel::assets {
namespace {

// Looks up by prefix because the rest of the name is a hash that changes with the content. The
// first match in table order wins, and no match throws, so a caller never holds a dangling
// reference.
const Asset& builtin(std::string_view prefix) {
  for (const Asset& a : builtin_assets()) {
    if (a.key.substr(0, prefix.size()) == prefix) return a;
  }
  throw std::runtime_error("no asset " + std::string(prefix));
}

std::string served_type(std::string_view path, std::span<const Asset> table = builtin_assets()) {
  auto result = resolve(path, table);
  if (auto* error = std::get_if<std::string>(&result)) return "error: " + *error;
  return std::string(std::get<Served>(result).content_type);
}

TEST(AssetTable, HoldsTheFourPageFilesWithHashedNames) {
  auto table = builtin_assets();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].key, "/index.html");
  for (const char* prefix : {"/assets/index-", "/assets/128x128@2x-"}) {
    EXPECT_NO_THROW(builtin(prefix)) << prefix;
  }
  const Asset& script = builtin("/assets/index-");  // the .js comes first
  EXPECT_TRUE(script.key.ends_with(".js"));
  // 8 characters of 'sha256- with its opening quote, 44 of base64 for a 32-byte digest, and the
  // closing quote: 53.
  EXPECT_EQ(script.csp_hash.size(), 53u);
  EXPECT_TRUE(script.csp_hash.starts_with("'sha256-"));
  // 4096 bytes at four per pixel are 1024 pixels, a 32 by 32 square.
  EXPECT_EQ(window_icon_rgba().size(), 4096u);
}

TEST(AssetTable, EveryEntryDecompressesToItsRecordedSize) {
  for (const Asset& asset : builtin_assets()) {
    auto bytes = decompress(asset.stored);
    ASSERT_TRUE(bytes) << asset.key;
    EXPECT_EQ(bytes->size(), asset.size) << asset.key;
  }
}

TEST(AssetTable, DocumentRefersToTheHashedScriptAndStyleSheet) {
  const std::string html = *decompress(builtin_assets()[0].stored);
  for (const Asset& asset : builtin_assets().subspan(1, 2)) {
    EXPECT_NE(html.find(std::string(asset.key)), std::string::npos) << asset.key;
  }
  const std::string js = *decompress(builtin("/assets/index-").stored);
  EXPECT_NE(js.find(std::string(builtin("/assets/128x128@2x-").key)), std::string::npos);
}

TEST(Resolver, ServesTheRightFileForEachPath) {
  const std::string css(builtin_assets()[2].key);
  const std::string icon(builtin("/assets/128x128@2x-").key);
  std::string icon_encoded = icon;
  icon_encoded.replace(icon_encoded.find('@'), 1, "%40");
  std::string icon_all_encoded = icon_encoded;
  // Escapes the x of "128x128", a character that needs no escaping, so decoding has to come before
  // the table lookup.
  icon_all_encoded.replace(icon_all_encoded.find('x'), 1, "%78");

  struct Case {
    std::string path;
    std::string type;
  } cases[] = {
      {"", "text/html"},
      {"/", "text/html"},
      {"/index.html", "text/html"},
      {"/index", "text/html"},  // through the ".html" fallback
      {css, "text/css"},
      {css + "/", "text/css"},  // one trailing slash is dropped
      {"/assets/missing.css", "text/html"},
      {"/assets/missing.js", "text/html"},
      {"/nothing/here", "text/html"},
      {icon, "image/png"},
      {icon_encoded, "image/png"},
      {icon_all_encoded, "image/png"},
      {"/%FF%FE", "text/html"},  // invalid UTF-8 in the path
      {"/%", "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(served_type(c.path), c.type) << c.path;
}

TEST(Resolver, ServesTheDecompressedBytes) {
  auto result = resolve("/");
  ASSERT_TRUE(std::holds_alternative<Served>(result));
  EXPECT_EQ(std::get<Served>(result).bytes, *decompress(builtin_assets()[0].stored));
}

// In the surrogate row, ED may only be followed by 80 to 9F, so A0 ends the sequence at once and
// each of the three bytes becomes its own U+FFFD.
TEST(Resolver, PercentDecodingReplacesInvalidUtf8) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a%40b", "/a@b"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},              // a truncated sequence is one replacement
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form: one per byte
      {"%zz%4", "%zz%4"},                      // not escapes: kept as written
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(Resolver, CorruptEntryCountsAsAbsent) {
  const std::uint8_t garbage[] = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12};
  const Asset good = builtin_assets()[0];
  const Asset corrupt_page[] = {{"/index.html", "text/html", garbage, 10, ""}};
  // The document is also the fallback, so once it fails to decompress nothing is left to serve;
  // the error names "/" as index.html.
  EXPECT_EQ(served_type("/", corrupt_page), "error: asset not found: index.html");

  // A corrupt direct hit falls through to the document.
  const Asset corrupt_css[] = {good, {"/a.css", "text/css", garbage, 10, ""}};
  EXPECT_EQ(served_type("/a.css", corrupt_css), "text/html");

  // Half of a valid stream: a decoder that returned what it had so far would serve a cut-off page
  // here.
  const Asset truncated[] = {
      {"/index.html", "text/html", good.stored.first(good.stored.size() / 2), good.size, ""}};
  EXPECT_EQ(served_type("/", truncated), "error: asset not found: index.html");
}

TEST(Resolver, MissingDocumentNamesTheAsset) {
  // Only the style sheet, so the fallback finds no document either; the error names the path asked
  // for, without its leading slash, not index.html.
  const Asset none[] = {builtin_assets()[2]};
  EXPECT_EQ(served_type("/nope", none), "error: asset not found: nope");
}

}  // namespace
}  // namespace brixel::assets
