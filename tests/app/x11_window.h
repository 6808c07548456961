// Finding the viewer's window by its title and typing into it, for the tests
// that run the built viewer under Xvfb.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>

inline Window findWindow(Display* display, const char* title)
{
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; i++) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (strcmp(name, title) == 0) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

inline void sendKey(Display* display, Window window, KeySym key)
{
    XKeyEvent event{};
    event.type = KeyPress;
    event.display = display;
    event.window = window;
    event.root = DefaultRootWindow(display);
    event.time = CurrentTime;
    event.x = event.y = 10;
    event.same_screen = True;
    event.keycode = XKeysymToKeycode(display, key);
    // Upper-case letters share the key of their lower case; Shift picks them.
    KeySym lower, upper;
    XConvertCase(key, &lower, &upper);
    if (key == upper && lower != upper) event.state = ShiftMask;
    XSendEvent(display, window, True, KeyPressMask, reinterpret_cast<XEvent*>(&event));
    XFlush(display);
}
