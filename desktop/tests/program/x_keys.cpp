#include "program/x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <iterator>

namespace nv::test {

bool press_keys(std::initializer_list<unsigned long> keys) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace nv::test
