#include "program/x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <iterator>

namespace nv::test {

namespace {

// The keys held down in turn, or let go in the opposite order.
void hold(Display* d, std::initializer_list<unsigned long> keys, bool down) {
  if (down) {
    for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
    return;
  }
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  }
}

}  // namespace

bool press_keys(std::initializer_list<unsigned long> keys) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  hold(d, keys, true);
  hold(d, keys, false);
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
  hold(d, held, true);
  XTestFakeButtonEvent(d, kWheelUp, True, CurrentTime);
  XTestFakeButtonEvent(d, kWheelUp, False, CurrentTime);
  hold(d, held, false);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace nv::test
