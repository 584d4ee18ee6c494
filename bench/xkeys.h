#pragma once
// Keystrokes through XTest and the window's pixels through XGetImage, on an X server of the
// benchmark's own: plain Xlib, kept apart from Qt's headers (their names collide).

#include <string>

class XKeys
{
public:
    XKeys() = default;
    ~XKeys();
    XKeys(const XKeys &) = delete;
    XKeys &operator=(const XKeys &) = delete;

    // False, with why(), when the display does not open or has no XTest.
    bool open(const std::string &display);
    // Before the server goes: Xlib ends the program when a connection breaks.
    void close();
    std::string why() const { return m_why; }
    // The keyboard focus to window, the pointer on (x, y) in it.
    void focus(unsigned long window, int x, int y);
    // Presses the key (a keysym name: "5", "BackSpace"), and returns the ms until the pixels
    // of the rectangle in window differ from before the press (-1: not within timeoutMs).
    // The key is released once the change is seen.
    double keyToPaintMs(unsigned long window, int x, int y, int w, int h, const char *key, int timeoutMs);

private:
    void *m_display = nullptr;
    std::string m_why;
};
