#pragma once

#include <initializer_list>

#include <unistd.h>

// The few Xlib calls the X tests need (Xlib's header clashes with the framework's names).
extern "C"
{
struct _XDisplay;
_XDisplay* XOpenDisplay(const char*);
unsigned long XInternAtom(_XDisplay*, const char*, int);
int XSync(_XDisplay*, int);
int XCloseDisplay(_XDisplay*);
}

namespace larimo::test
{

// A bare X server (Xvfb without a window manager) has none of the window-type
// atoms that a window manager creates, and the framework sets them on dialog
// windows: this creates them and holds the connection, so that the server
// keeps them while the object lives.
class WindowManagerAtoms
{
public:
    WindowManagerAtoms() : display(XOpenDisplay(nullptr))
    {
        // Right after another test's framework shut down, the server can
        // refuse a connection for a moment.
        for (int attempt = 0; display == nullptr && attempt < 100; ++attempt)
        {
            usleep(20000);
            display = XOpenDisplay(nullptr);
        }

        if (display == nullptr)
            return;

        for (const char* name : { "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE",
                                  "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE",
                                  "WM_CHANGE_STATE" })
            XInternAtom(display, name, 0);
        XSync(display, 0);
    }

    ~WindowManagerAtoms()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }

    bool ok() const { return display != nullptr; }

private:
    _XDisplay* display;
};

} // namespace larimo::test
