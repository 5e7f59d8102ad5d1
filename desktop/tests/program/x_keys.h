// Keys pressed and the wheel turned on the test's X server as a keyboard and a mouse would, for
// tests and benchmarks of the real window. Kept apart from the X headers, whose macros (None,
// Status, ...) rename words elsewhere.
#pragma once

#include <initializer_list>

namespace nv::test {

// Each key (an X keysym, such as XK_Control_L) held down in turn, then let go in the opposite order
// (so {XK_Control_L, XK_k} is Ctrl+K). They go to the window holding the input focus. False when
// the display cannot be opened.
bool press_keys(std::initializer_list<unsigned long> keys);

// The pointer moved to (x, y) on the screen and the wheel turned one step up, with the keys
// (keysyms) held down meanwhile. False when the display cannot be opened.
bool wheel_up_at(int x, int y, std::initializer_list<unsigned long> held = {});

}  // namespace nv::test
