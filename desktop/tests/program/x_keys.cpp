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

bool wheel_up_at(int x, int y, std::initializer_list<unsigned long> held) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  // X reports a wheel step up as a press and release of button 4.
  constexpr unsigned kWheelUp = 4;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  for (KeySym k : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  XTestFakeButtonEvent(d, kWheelUp, True, CurrentTime);
  XTestFakeButtonEvent(d, kWheelUp, False, CurrentTime);
  for (auto it = std::rbegin(held); it != std::rend(held); ++it) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace nv::test
