/*
 * Serves the front end's assets to WebKit under a custom URI scheme. The asset table given at
 * registration comes back as the callback's data; each request's host and port are checked before
 * its path is looked up there. Found or not, the request is finished with a response carrying the
 * same security headers, and a failed check or lookup becomes a 404.
 */
#include "webview/scheme.h"

#include <libsoup/soup.h>

#include "webview/main_thread.h"

namespace nv::webview {
namespace {

void finish(WebKitURISchemeRequest* request, const Asset* asset, const AssetTable& table) {
  // The stream reads the asset's bytes in place, with no copy and no free function, so they must
  // stay valid until WebKit has read them.
  GInputStream* stream =
      asset ? g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                  static_cast<gssize>(asset->bytes.size()), nullptr)
            : g_memory_input_stream_new();
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->bytes.size()) : 0);
  // The response holds its own reference to the stream.
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(table.content_security_policy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  std::string mime(asset ? asset->mime : "text/plain");
  soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  if (asset) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  NV_ASSERT_MAIN_THREAD();
  const auto* table = static_cast<const AssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  // Only the one origin is served, so that every page of the front end shares it.
  GUri* parsed = g_uri_parse(uri ? uri : "", G_URI_FLAGS_NONE, nullptr);
  if (parsed) {
    const char* host = g_uri_get_host(parsed);
    // A port of -1 means the URI names none; any explicit port is refused, since it would make a
    // different origin. The host is tested for null before the comparison, which can't take a null
    // pointer.
    if (host && kAppHost == host && g_uri_get_port(parsed) == -1)
      asset = find_asset(*table, path ? path : "");
    g_uri_unref(parsed);
  }
  finish(request, asset, *table);
}

}  // namespace

std::string app_origin(std::string_view scheme) {
  return std::string(scheme) + "://" + std::string(kAppHost);
}

bool uri_in_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

void register_app_scheme(WebKitWebContext* context, std::string_view scheme,
                         const AssetTable* table) {
  NV_ASSERT_MAIN_THREAD();
  std::string s(scheme);
  // WebKit keeps the bare table pointer and no destroy notify is given, so the table must outlive
  // the context's use of the scheme.
  webkit_web_context_register_uri_scheme(context, s.c_str(), on_request,
                                         const_cast<AssetTable*>(table), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes the engine treat the scheme as it does https, for instance when it checks for mixed
  // content.
  webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
  // Lets requests to the scheme go through CORS checks instead of being refused for their scheme.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
}

}  // namespace nv::webview
