/*
 * Injects a key press into an X window and times how long its pixels take to change. The opened
 * display is shared by the later calls, and focus has to come before a timing so that the key
 * reaches the window. The timing polls one rectangle and compares each capture with one taken
 * before the press.
 */
#include "bench/xkeys.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <ctime>
#include <vector>

namespace {

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

Display *dpy(void *p)
{
    return static_cast<Display *>(p);
}

// The rectangle's pixels, or empty when the window cannot be read.
std::vector<char> pixels(Display *d, Window win, int x, int y, int w, int h)
{
    XImage *img = XGetImage(d, win, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img)
        return {};
    // Copied out because XDestroyImage frees the image's data; row padding is included.
    std::vector<char> out(img->data, img->data + size_t(img->bytes_per_line) * size_t(img->height));
    XDestroyImage(img);
    return out;
}

} // namespace

XKeys::~XKeys()
{
    close();
}

void XKeys::close()
{
    if (m_display)
        XCloseDisplay(dpy(m_display));
    m_display = nullptr;
}

bool XKeys::open(const std::string &display)
{
    m_display = XOpenDisplay(display.c_str());
    if (!m_display) {
        m_why = "cannot open display " + display;
        return false;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy(m_display), &event, &error, &major, &minor)) {
        m_why = "no XTest on display " + display;
        return false;
    }
    return true;
}

void XKeys::focus(unsigned long window, int x, int y)
{
    Display *d = dpy(m_display);
    int rx = 0, ry = 0;
    Window child = 0;
    // XTest moves the pointer in root coordinates, so the window's (x, y) is translated first.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, 0);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
}

double XKeys::keyToPaintMs(unsigned long window, int x, int y, int w, int h, const char *key, int timeoutMs)
{
    Display *d = dpy(m_display);
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key));
    const std::vector<char> before = pixels(d, window, x, y, w, h);
    // A key without a keycode, or an unreadable rectangle, gives -1 before anything is pressed.
    if (code == 0 || before.empty())
        return -1;
    const double t0 = nowMs();
    XTestFakeKeyEvent(d, code, True, 0);
    XFlush(d);
    double seen = -1;
    for (;;) {
        const std::vector<char> now = pixels(d, window, x, y, w, h);
        // Read after the capture, so the result includes the capture's own duration.
        const double t = nowMs();
        if (!now.empty() && now != before) {
            seen = t - t0;
            break;
        }
        if (t - t0 > timeoutMs)
            break;
    }
    // Reached on a timeout too, so the key is not left held down.
    XTestFakeKeyEvent(d, code, False, 0);
    XSync(d, False);
    return seen;
}
