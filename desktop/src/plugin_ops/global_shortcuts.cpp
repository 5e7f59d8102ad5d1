#include "plugin_ops/global_shortcuts.h"

#include <dlfcn.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

namespace nv {
namespace {

using webview::ArgType;
using webview::CommandCall;
using webview::CommandResult;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<uint32_t> modifier_bit(const std::string& name) {
  if (name == "shift") return GDK_SHIFT_MASK;
  if (name == "control" || name == "ctrl" || name == "commandorcontrol" || name == "cmdorctrl") {
    return GDK_CONTROL_MASK;
  }
  if (name == "alt" || name == "option") return GDK_MOD1_MASK;
  if (name == "super" || name == "meta" || name == "command" || name == "cmd") return GDK_MOD4_MASK;
  return std::nullopt;
}

std::optional<uint32_t> key_symbol(std::string_view token) {
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    if (!std::isgraph(c)) return std::nullopt;
    return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(c)));
  }
  static const std::map<std::string, uint32_t, std::less<>> kNamed = {
      {"space", GDK_KEY_space},
      {"enter", GDK_KEY_Return},
      {"return", GDK_KEY_Return},
      {"tab", GDK_KEY_Tab},
      {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},
      {"backspace", GDK_KEY_BackSpace},
      {"delete", GDK_KEY_Delete},
      {"insert", GDK_KEY_Insert},
      {"home", GDK_KEY_Home},
      {"end", GDK_KEY_End},
      {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down},
      {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down},
      {"left", GDK_KEY_Left},
      {"right", GDK_KEY_Right},
  };
  std::string name = lower(token);
  if (auto it = kNamed.find(name); it != kNamed.end()) return it->second;
  if (name.size() >= 2 && name[0] == 'f' && name.size() <= 3 &&
      std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return static_cast<uint32_t>(GDK_KEY_F1 + n - 1);
  }
  return std::nullopt;
}

// The libX11 calls the grab needs, resolved from the library GDK already has loaded.
struct X11 {
  void* lib = nullptr;
  KeyCode (*keysym_to_keycode)(Display*, KeySym) = nullptr;
  int (*grab_key)(Display*, int, unsigned int, Window, Bool, int, int) = nullptr;
  int (*ungrab_key)(Display*, int, unsigned int, Window) = nullptr;

  static Result<X11*> load() {
    static X11 x;
    if (x.lib) return &x;
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return Error(std::string("libX11 could not be loaded: ") + dlerror());
    x.keysym_to_keycode =
        reinterpret_cast<decltype(x.keysym_to_keycode)>(dlsym(lib, "XKeysymToKeycode"));
    x.grab_key = reinterpret_cast<decltype(x.grab_key)>(dlsym(lib, "XGrabKey"));
    x.ungrab_key = reinterpret_cast<decltype(x.ungrab_key)>(dlsym(lib, "XUngrabKey"));
    if (!x.keysym_to_keycode || !x.grab_key || !x.ungrab_key) {
      dlclose(lib);
      return Error("libX11 lacks the key grab functions");
    }
    x.lib = lib;
    return &x;
  }
};

constexpr uint32_t kMatchedModifiers =
    GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_MOD4_MASK;
// Caps Lock and Num Lock must not hide a shortcut, so each grab is made with every mix of them.
constexpr unsigned int kIgnoredLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

struct Grabbed {
  std::string text;  // as the page registered it; the event carries it back
  int keycode = 0;
};

struct Shortcuts {
  std::unique_ptr<webview::Emitter> emitter;
  std::map<std::pair<uint32_t, uint32_t>, Grabbed> grabbed;  // (keysym, modifiers)
  bool filtering = false;
};

Shortcuts& shortcuts() {
  static Shortcuts s;
  return s;
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = event->xkey;
  if (key.window != key.root) return GDK_FILTER_CONTINUE;
  Shortcuts& s = shortcuts();
  for (const auto& [accel, grab] : s.grabbed) {
    if (grab.keycode != static_cast<int>(key.keycode) ||
        accel.second != (key.state & kMatchedModifiers)) {
      continue;
    }
    if (s.emitter) {
      s.emitter->emit(kGlobalShortcutEvent,
                      nlohmann::json{{"shortcut", grab.text},
                                     {"state", event->type == KeyPress ? "Pressed" : "Released"}});
    }
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

Result<Display*> x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return Error("global shortcuts need an X11 display");
  return gdk_x11_display_get_xdisplay(display);
}

Result<Accelerator> accelerator_arg(const CommandCall& call) {
  auto accel = parse_accelerator(call.args.string("shortcut"));
  if (!accel) return accel.error();
  return accel;
}

CommandResult register_shortcut(const CommandCall& call) {
  auto accel = accelerator_arg(call);
  if (!accel) return accel.error();
  const std::string& text = call.args.string("shortcut");
  Shortcuts& s = shortcuts();
  auto key = std::make_pair(accel->keysym, accel->modifiers);
  if (s.grabbed.count(key)) return Error("shortcut " + text + " is already registered");
  auto display = x_display();
  if (!display) return display.error();
  auto x = X11::load();
  if (!x) return x.error();
  int keycode = (*x)->keysym_to_keycode(*display, accel->keysym);
  if (keycode == 0) return Error("shortcut " + text + " has no key on this keyboard");
  Window root = DefaultRootWindow(*display);
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned int locks : kIgnoredLocks) {
    (*x)->grab_key(*display, keycode, accel->modifiers | locks, root, False, GrabModeAsync,
                   GrabModeAsync);
  }
  if (gdk_x11_display_error_trap_pop(gdk) != 0) {
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned int locks : kIgnoredLocks) {
      (*x)->ungrab_key(*display, keycode, accel->modifiers | locks, root);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return Error("shortcut " + text + " is taken by another program");
  }
  if (!s.filtering) {
    gdk_window_add_filter(nullptr, &on_x_event, nullptr);
    s.filtering = true;
  }
  s.emitter = std::make_unique<webview::Emitter>(call.app.emitter());
  s.grabbed[key] = Grabbed{text, keycode};
  return nlohmann::json(nullptr);
}

CommandResult unregister_shortcut(const CommandCall& call) {
  auto accel = accelerator_arg(call);
  if (!accel) return accel.error();
  Shortcuts& s = shortcuts();
  auto it = s.grabbed.find({accel->keysym, accel->modifiers});
  if (it == s.grabbed.end()) {
    return Error("shortcut " + call.args.string("shortcut") + " is not registered");
  }
  auto display = x_display();
  auto x = X11::load();
  if (display && x) {
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned int locks : kIgnoredLocks) {
      (*x)->ungrab_key(*display, it->second.keycode, accel->modifiers | locks,
                       DefaultRootWindow(*display));
    }
    gdk_x11_display_error_trap_pop_ignored(gdk);
  }
  s.grabbed.erase(it);
  return nlohmann::json(nullptr);
}

CommandResult is_registered(const CommandCall& call) {
  auto accel = accelerator_arg(call);
  if (!accel) return accel.error();
  return nlohmann::json(shortcuts().grabbed.count({accel->keysym, accel->modifiers}) > 0);
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return Error("invalid shortcut \"" + std::string(text) + "\": " + why);
  };
  Accelerator accel;
  std::optional<uint32_t> key;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(start, end - start);
    // "A++" names the plus key itself.
    if (token.empty() && end < text.size() && end + 1 == text.size()) {
      token = text.substr(end, 1);
      end = text.size();
    }
    if (token.empty()) return invalid("an empty part");
    if (key) return invalid("the key must come last");
    if (auto bit = modifier_bit(lower(token))) {
      accel.modifiers |= *bit;
    } else if (auto sym = key_symbol(token)) {
      key = sym;
    } else {
      return invalid("unknown key " + std::string(token));
    }
    start = end + 1;
  }
  if (!key) return invalid("no key");
  accel.keysym = *key;
  return accel;
}

void register_global_shortcut_commands(webview::App& app) {
  const std::vector<webview::ArgSpec> args = {{"shortcut", ArgType::kString}};
  app.add_command("plugin:global-shortcut|register", args, &register_shortcut);
  app.add_command("plugin:global-shortcut|unregister", args, &unregister_shortcut);
  app.add_command("plugin:global-shortcut|is_registered", args, &is_registered);
}

}  // namespace nv
