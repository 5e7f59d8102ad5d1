// What the layer is built from: the application's scheme and embedded files, its one window, the
// commands that window may call, and where website data lives. Plain data; built once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "webview/assets.h"
#include "webview/permissions.h"

namespace nv::webview {

// A handler's answer to a request that may be held back (a close, an exit).
enum class Decision { kAllow, kPrevent };

struct Rgba {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

enum class TitleBar {
  kSystem,   // the window system's title bar above the page
  kOverlay,  // no title bar: the page fills the window and the window buttons lie over its corner
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800;  // initial size, logical pixels
  int height = 600;
  int min_width = 0;  // 0 and 0: no minimum size
  int min_height = 0;
  // Painted by the window and the web view until the page paints.
  Rgba background;
  // A square RGBA image of icon_size * icon_size * 4 bytes, or empty.
  std::span<const uint8_t> icon_rgba;
  int icon_size = 0;
  TitleBar title_bar = TitleBar::kSystem;
  // kOverlay: the top-left corner of the first window button, logical pixels from the window's.
  int controls_x = 0;
  int controls_y = 0;
};

enum class WebsiteData {
  kPersistent,  // local storage and caches under the user's data and cache folders
  kEphemeral,   // kept in memory only (tests)
};

enum class DevTools { kOff, kOn };

struct AppConfig {
  // Names the website data folders ("<user data folder>/<identifier>").
  std::string identifier;
  // The program's name for the desktop: its windows' class and the name of its desktop entry
  // without ".desktop". Empty: the toolkit's default (the executable's file name).
  std::string program_name;
  // The application scheme; pages are served as "<scheme>://localhost/<path>".
  std::string scheme;
  // The embedded front end; must outlive the application.
  const AssetTable* assets = nullptr;
  // Development only: load this URL (an http origin followed by "/") instead of the embedded files;
  // its origin then counts as the application's own.
  std::optional<std::string> dev_url;
  WindowConfig window;
  // The commands the window may call; every other name is refused before any handler runs.
  CommandAcl acl;
  WebsiteData website_data = WebsiteData::kPersistent;
  DevTools dev_tools = DevTools::kOff;
  // Copies the page's console messages to standard output (diagnosis and tests).
  bool console_to_stdout = false;
};

}  // namespace nv::webview
