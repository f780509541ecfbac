/*
 * Serves the page's own URI scheme from the assets resolver and tells whether an address belongs
 * to that page. register_page_scheme() hands serve_asset() to WebKit, which calls it for requests
 * of that scheme. Each request is finished once, either with a not-found error or with a memory
 * stream over the asset's bytes.
 */
#include "shell/page_scheme.h"

#include <memory>
#include <string>

#include "assets/resolver.h"
#include "shell/gobject.h"
#include "shell/startup_trace_page.h"

namespace brixel::shell {
namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  trace_request(webkit_uri_scheme_request_get_path(request));
  auto result = assets::resolve(webkit_uri_scheme_request_get_path(request));
  if (auto* error = std::get_if<std::string>(&result)) {
    GErrorPtr gerror(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error->c_str()));
    webkit_uri_scheme_request_finish_error(request, gerror.get());
    return;
  }
  auto& served = std::get<assets::Served>(result);
  // Read before the move below, after which the string's size is unspecified.
  const gsize length = served.bytes.size();
  // GBytes takes the decompressed buffer over; no copy.
  auto owned = std::make_unique<std::string>(std::move(served.bytes));
  // Taken from the moved-to string, since a short string keeps its bytes inside the object and
  // their address changes with the move.
  const char* data = owned->data();
  GBytes* bytes = g_bytes_new_with_free_func(
      data, length, [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); },
      owned.release());
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference, so the buffer lives as long as the stream needs it.
  g_bytes_unref(bytes);
  const std::string content_type(served.content_type);
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The page's fetch() sees the type only through a real header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  // Module scripts are fetched in CORS mode, even from their own origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

bool is_page_origin(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  if (uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

}  // namespace brixel::shell
