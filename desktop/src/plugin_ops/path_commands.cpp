/*
 * Answers the page's path commands in two ways: folder names are looked up through GLib's user
 * directories, and path texts are folded by plain string work. The handlers read their arguments
 * through the plugin_args helpers, pass a refusal on unchanged, and otherwise wrap the result in
 * JSON. Joining and resolving end in normalize_path, as does a folder lookup given a further path,
 * so "." and ".." follow one set of rules. The folding is textual and follows no symbolic link:
 * "link/.." vanishes even when the link leads elsewhere.
 */
#include "plugin_ops/path_commands.h"

#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "context/app_context.h"
#include "plugin_ops/plugin_args.h"
#include "plugin_ops/resource_dir.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

// GLib gives null for a folder the user's configuration does not define; that must be caught here,
// because a std::string cannot be built from null. The text belongs to GLib, so it is copied.
std::optional<std::string> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return std::string(dir);
}

std::string in_app(const char* base) {
  return std::string(base) + "/" + std::string(kAppIdentifier);
}

// One element that is not a string refuses the whole list. An empty list passes: join then answers
// "." and resolve answers the working folder.
Result<std::vector<std::string>> paths_arg(const CommandCall& call) {
  const json* v = arg_member(call, "paths");
  if (!v || !v->is_array()) return bad_arg(call, "paths", "expected a list of paths");
  std::vector<std::string> out;
  for (const json& p : *v) {
    if (!p.is_string()) return bad_arg(call, "paths", "expected a list of paths");
    out.push_back(p.get<std::string>());
  }
  return out;
}

CommandResult resolve_directory(const CommandCall& call) {
  auto name = arg_text(call, "directory");
  if (!name) return name.error();
  auto folder = standard_folder(*name);
  // An unknown name and a known folder that the system does not define end in the same refusal.
  if (!folder) return Error("unknown path: the folder " + *name + " is not defined here");
  auto path = arg_optional_text(call, "path");
  if (!path) return path.error();
  // The further path is added after a slash even when it begins with one, so it does not replace
  // the folder: "/x" under /home/u gives /home/u/x. Without a further path the folder is returned
  // as found, not normalized.
  if (*path && !(*path)->empty()) return json(normalize_path(*folder + "/" + **path));
  return json(*folder);
}

// Takes a plain function pointer, so the lambdas handed to it cannot capture anything.
CommandResult text_op(const CommandCall& call, std::string (*op)(std::string_view)) {
  auto path = arg_text(call, "path");
  if (!path) return path.error();
  return json(op(*path));
}

}  // namespace

// Names are compared exactly, case included. The result is a path text and the folder need not
// exist yet, except for "resource", where resource_folder_for checks that it does.
std::optional<std::string> standard_folder(std::string_view name) {
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "font") return std::string(g_get_user_data_dir()) + "/fonts";
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "appConfig") return in_app(g_get_user_config_dir());
  if (name == "appData" || name == "appLocalData") return in_app(g_get_user_data_dir());
  if (name == "appCache") return in_app(g_get_user_cache_dir());
  if (name == "appLog") return in_app(g_get_user_data_dir()) + "/logs";
  if (name == "executable") {
    auto exe = current_executable_path();
    if (!exe) return std::nullopt;
    return std::filesystem::path(*exe).parent_path().string();
  }
  if (name == "resource") {
    auto exe = current_executable_path();
    return exe ? resource_folder_for(*exe) : std::nullopt;
  }
  return std::nullopt;
}

// Keeps a stack of the names seen so far, as views into the argument. "a/./b/../../../c" pushes a
// and b, pops both, keeps the third ".." because nothing is left to pop, and gives "../c". For an
// absolute path that surplus ".." is dropped, as the root has no parent: "/../a" gives "/a".
std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes the end of the text: after a trailing slash i equals the size, the last
  // part is empty and is skipped below. Setting i to j + 1 then passes the end and stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." that was kept must not be popped by the next one, or "../.." would fold to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  // A relative path that cancels itself out, such as "a/..", leaves no text and means the current
  // folder.
  return out.empty() ? "." : out;
}

// A later part that starts with a slash is still appended, unlike in resolve_paths: "a" and "/b"
// give "a/b".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& parts) {
  std::string resolved;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // An absolute part discards everything gathered before it: "/a", "b", "/c", "d" give "/c/d".
    resolved = p.front() == '/' ? p : resolved + "/" + p;
  }
  if (resolved.empty() || resolved.front() != '/') {
    std::error_code ec;
    // The form with an error code returns an empty path on failure, where the other form would
    // throw.
    resolved = std::filesystem::current_path(ec).string() + "/" + resolved;
  }
  return normalize_path(resolved);
}

// Trailing slashes are trimmed first, so "/a/b/" gives "/a". Both trimming loops stop at one
// character, which keeps "/" from becoming empty; the second one handles doubled slashes, as in
// "a//b", which gives "a".
std::string path_dirname(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string_view dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string path_basename(std::string_view path, std::string_view ext) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The extension is removed only from a longer name, so ".txt" without ".txt" stays ".txt" while
  // "b.txt" becomes "b". The size test also keeps the subtraction from wrapping below zero.
  if (!ext.empty() && base.size() > ext.size() && base.substr(base.size() - ext.size()) == ext) {
    base.remove_suffix(ext.size());
  }
  return std::string(base);
}

std::string path_extname(std::string_view path) {
  std::string base = path_basename(path);
  size_t dot = base.rfind('.');
  // A dot at the start marks a hidden file, not an extension: ".profile" gives "", "a.tar.gz"
  // gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot + 1);
}

void register_path_commands(webview::App& app) {
  app.add_command("plugin:path|resolve_directory", {}, &resolve_directory);
  app.add_command("plugin:path|normalize", {}, [](const CommandCall& call) {
    return text_op(call, [](std::string_view p) { return normalize_path(p); });
  });
  app.add_command("plugin:path|dirname", {}, [](const CommandCall& call) {
    return text_op(call, [](std::string_view p) { return path_dirname(p); });
  });
  app.add_command("plugin:path|extname", {}, [](const CommandCall& call) {
    return text_op(call, [](std::string_view p) { return path_extname(p); });
  });
  app.add_command("plugin:path|basename", {}, [](const CommandCall& call) -> CommandResult {
    auto path = arg_text(call, "path");
    if (!path) return path.error();
    auto ext = arg_optional_text(call, "ext");
    if (!ext) return ext.error();
    // An absent extension becomes an empty text, which removes nothing. The temporary made by
    // value_or lives until the call returns, so the view of it stays valid.
    return json(path_basename(*path, ext->value_or("")));
  });
  app.add_command("plugin:path|is_absolute", {}, [](const CommandCall& call) -> CommandResult {
    auto path = arg_text(call, "path");
    if (!path) return path.error();
    // The empty test comes first because front() on an empty string is undefined; an empty path
    // counts as relative.
    return json(!path->empty() && path->front() == '/');
  });
  app.add_command("plugin:path|join", {}, [](const CommandCall& call) -> CommandResult {
    auto parts = paths_arg(call);
    if (!parts) return parts.error();
    return json(join_paths(*parts));
  });
  app.add_command("plugin:path|resolve", {}, [](const CommandCall& call) -> CommandResult {
    auto parts = paths_arg(call);
    if (!parts) return parts.error();
    return json(resolve_paths(*parts));
  });
}

}  // namespace nv
