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

  X11() = default;
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;
  ~X11() {
    if (lib) dlclose(lib);
  }

  Result<void> load() {
    void* l = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!l) return Error(std::string("libX11 could not be loaded: ") + dlerror());
    keysym_to_keycode = reinterpret_cast<decltype(keysym_to_keycode)>(dlsym(l, "XKeysymToKeycode"));
    grab_key = reinterpret_cast<decltype(grab_key)>(dlsym(l, "XGrabKey"));
    ungrab_key = reinterpret_cast<decltype(ungrab_key)>(dlsym(l, "XUngrabKey"));
    if (!keysym_to_keycode || !grab_key || !ungrab_key) {
      dlclose(l);
      return Error("libX11 lacks the key grab functions");
    }
    lib = l;
    return ok_result();
  }
};

constexpr uint32_t kMatchedModifiers =
    GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_MOD4_MASK;
// Caps Lock and Num Lock must not hide a shortcut, so each grab is made with every mix of them.
constexpr unsigned int kIgnoredLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

struct Shortcuts;

// The keys grabbed on one display, and by whom. A grab belongs to the X connection, and every
// application of the process shares GDK's one connection to a display: a second grab of the same
// keys by it succeeds silently, a key press cannot tell which application grabbed, and one ungrab
// ends the grab for all. So the display keeps this record, as data of the GdkDisplay, with the one
// filter on its root window: a combination has one holder among the applications, and the filter
// hands its presses to that holder alone. Each application's shortcuts (held by its commands)
// grab and release through it, and it goes, filter and all, with the last of their grabs.
struct DisplayGrabs {
  struct Holder {
    Shortcuts* shortcuts;
    std::string text;  // as the page registered it; the event carries it back
  };

  GdkDisplay* display = nullptr;
  Display* x_display = nullptr;
  Window root = 0;
  GdkWindow* root_window = nullptr;
  X11 x;
  std::map<std::pair<int, uint32_t>, Holder> holders;  // (keycode, modifiers)

  ~DisplayGrabs();
  // The display's record, made on first use.
  static Result<DisplayGrabs*> of(GdkDisplay* display);
  // The display's record if it has one.
  static DisplayGrabs* existing(GdkDisplay* display);
  void forget_if_unused();
};

constexpr const char* kGrabsOfDisplay = "nv-global-shortcut-grabs";

// One application's shortcuts, held by its commands; its grabs are released when they go.
struct Shortcuts {
  explicit Shortcuts(webview::Emitter e) : emitter(std::move(e)) {}
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;
  ~Shortcuts();

  struct Grabbed {
    GdkDisplay* display;
    int keycode;
  };
  webview::Emitter emitter;
  std::map<std::pair<uint32_t, uint32_t>, Grabbed> grabbed;  // (keysym, modifiers)
};

void ungrab(DisplayGrabs& grabs, int keycode, uint32_t modifiers) {
  gdk_x11_display_error_trap_push(grabs.display);
  for (unsigned int locks : kIgnoredLocks) {
    grabs.x.ungrab_key(grabs.x_display, keycode, modifiers | locks, grabs.root);
  }
  // A round trip: the keys are free for other programs once this returns. Keys not grabbed
  // (after a refused grab) are no error worth a word.
  [[maybe_unused]] gint refused = gdk_x11_display_error_trap_pop(grabs.display);
  grabs.holders.erase({keycode, modifiers});
}

// Releases one grab of an application; the display's record goes with its last grab.
void release(const std::pair<uint32_t, uint32_t>& accel, const Shortcuts::Grabbed& grab) {
  DisplayGrabs* grabs = DisplayGrabs::existing(grab.display);
  if (!grabs) return;
  ungrab(*grabs, grab.keycode, accel.second);
  grabs->forget_if_unused();
}

Shortcuts::~Shortcuts() {
  for (const auto& [accel, grab] : grabbed) release(accel, grab);
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = event->xkey;
  if (key.window != key.root) return GDK_FILTER_CONTINUE;
  auto& grabs = *static_cast<DisplayGrabs*>(data);
  auto it = grabs.holders.find({static_cast<int>(key.keycode), key.state & kMatchedModifiers});
  if (it == grabs.holders.end()) return GDK_FILTER_CONTINUE;
  it->second.shortcuts->emitter.emit(
      kGlobalShortcutEvent,
      nlohmann::json{{"shortcut", it->second.text},
                     {"state", event->type == KeyPress ? "Pressed" : "Released"}});
  return GDK_FILTER_REMOVE;
}

DisplayGrabs::~DisplayGrabs() {
  if (root_window) gdk_window_remove_filter(root_window, &on_x_event, this);
}

DisplayGrabs* DisplayGrabs::existing(GdkDisplay* display) {
  return static_cast<DisplayGrabs*>(g_object_get_data(G_OBJECT(display), kGrabsOfDisplay));
}

Result<DisplayGrabs*> DisplayGrabs::of(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return Error("global shortcuts need an X11 display");
  if (DisplayGrabs* grabs = existing(display)) return grabs;
  auto grabs = std::make_unique<DisplayGrabs>();
  if (auto loaded = grabs->x.load(); !loaded) return loaded.error();
  grabs->display = display;
  grabs->x_display = gdk_x11_display_get_xdisplay(display);
  grabs->root = DefaultRootWindow(grabs->x_display);
  grabs->root_window = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  gdk_window_add_filter(grabs->root_window, &on_x_event, grabs.get());
  DisplayGrabs* made = grabs.release();
  g_object_set_data_full(G_OBJECT(display), kGrabsOfDisplay, made,
                         [](gpointer p) { delete static_cast<DisplayGrabs*>(p); });
  return made;
}

void DisplayGrabs::forget_if_unused() {
  // Frees this record (the display's data destroy function).
  if (holders.empty()) g_object_set_data(G_OBJECT(display), kGrabsOfDisplay, nullptr);
}

Result<Accelerator> accelerator_arg(const CommandCall& call) {
  auto accel = parse_accelerator(call.args.string("shortcut"));
  if (!accel) return accel.error();
  return accel;
}

CommandResult register_shortcut(const CommandCall& call, Shortcuts& s) {
  auto accel = accelerator_arg(call);
  if (!accel) return accel.error();
  const std::string& text = call.args.string("shortcut");
  auto key = std::make_pair(accel->keysym, accel->modifiers);
  if (s.grabbed.count(key)) return Error("shortcut " + text + " is already registered");
  GdkDisplay* gdk = gdk_display_get_default();
  auto grabs = DisplayGrabs::of(gdk);
  if (!grabs) return grabs.error();
  DisplayGrabs& g = **grabs;
  int keycode = g.x.keysym_to_keycode(g.x_display, accel->keysym);
  if (keycode == 0) {
    g.forget_if_unused();
    return Error("shortcut " + text + " has no key on this keyboard");
  }
  // Held by another application of this process: the grab below would not fail, and would take
  // the keys from it.
  if (g.holders.count({keycode, accel->modifiers})) {
    return Error("shortcut " + text + " is taken by another program");
  }
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned int locks : kIgnoredLocks) {
    g.x.grab_key(g.x_display, keycode, accel->modifiers | locks, g.root, False, GrabModeAsync,
                 GrabModeAsync);
  }
  if (gdk_x11_display_error_trap_pop(gdk) != 0) {
    ungrab(g, keycode, accel->modifiers);
    g.forget_if_unused();
    return Error("shortcut " + text + " is taken by another program");
  }
  g.holders[{keycode, accel->modifiers}] = DisplayGrabs::Holder{&s, text};
  s.grabbed[key] = Shortcuts::Grabbed{gdk, keycode};
  return nlohmann::json(nullptr);
}

CommandResult unregister_shortcut(const CommandCall& call, Shortcuts& s) {
  auto accel = accelerator_arg(call);
  if (!accel) return accel.error();
  auto it = s.grabbed.find({accel->keysym, accel->modifiers});
  if (it == s.grabbed.end()) {
    return Error("shortcut " + call.args.string("shortcut") + " is not registered");
  }
  release(it->first, it->second);
  s.grabbed.erase(it);
  return nlohmann::json(nullptr);
}

CommandResult is_registered(const CommandCall& call, Shortcuts& s) {
  auto accel = accelerator_arg(call);
  if (!accel) return accel.error();
  return nlohmann::json(s.grabbed.count({accel->keysym, accel->modifiers}) > 0);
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
  auto shortcuts = std::make_shared<Shortcuts>(app.emitter());
  auto add = [&](const char* name, CommandResult (*op)(const CommandCall&, Shortcuts&)) {
    app.add_command(name, args,
                    [shortcuts, op](const CommandCall& c) { return op(c, *shortcuts); });
  };
  add("plugin:global-shortcut|register", &register_shortcut);
  add("plugin:global-shortcut|unregister", &unregister_shortcut);
  add("plugin:global-shortcut|is_registered", &is_registered);
}

}  // namespace nv
