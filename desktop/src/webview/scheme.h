// The application scheme: serves the embedded front-end files to the web view with the content
// security policy as a response header. Registered on one web context; main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "webview/assets.h"

namespace nv::webview {

// The host every application URL carries: <scheme>://localhost/...
inline constexpr std::string_view kAppHost = "localhost";

// "<scheme>://localhost"
std::string app_origin(std::string_view scheme);

// Whether uri lies in origin: the origin itself or the origin followed by "/", "?" or "#".
bool uri_in_origin(std::string_view uri, std::string_view origin);

// Registers the scheme on the context (secure, CORS-enabled) and serves table under it. The table
// must outlive the context.
void register_app_scheme(WebKitWebContext* context, std::string_view scheme,
                         const AssetTable* table);

}  // namespace nv::webview
