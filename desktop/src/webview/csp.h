// The content security policy of the embedded front end: which inline scripts a page carries, the
// hash source of each, and the policy text. Used by the asset generator at build time and by the
// tests; pure, any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nv::webview {

// The exact text of every inline script element (a script element without a src attribute) of an
// HTML document, in document order. Fails on a script element that is never closed.
Result<std::vector<std::string_view>> inline_scripts(std::string_view html);

// "'sha256-<Base64 of the SHA-256 digest of script>'".
std::string script_hash_source(std::string_view script);

// The policy text for pages whose inline scripts have these hash sources.
std::string content_security_policy(std::span<const std::string> script_hash_sources);

}  // namespace nv::webview
