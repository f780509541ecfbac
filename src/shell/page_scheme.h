#pragma once
// The custom URI scheme that serves the page from the asset table. Main thread.
#include <webkit2/webkit2.h>

#include <string_view>

namespace brixel::shell {

inline constexpr const char* kPageScheme = "brixel";
inline constexpr const char* kPageOrigin = "brixel://localhost";
inline constexpr const char* kPageUri = "brixel://localhost/";

// Registers the scheme on `context` and marks it secure.
void register_page_scheme(WebKitWebContext* context);

// True for addresses on the page's own origin; everything else is refused.
bool is_page_origin(std::string_view uri);

}  // namespace brixel::shell
