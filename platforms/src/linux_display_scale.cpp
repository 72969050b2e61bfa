// The display scale while the program runs. Desktops announce a new scaling by rewriting
// Xft.dpi in the root window's RESOURCE_MANAGER property; the window watches that property
// (PropertyNotify on the root window) and reads it on its own connection. Xft.dpi is another
// client's number: only finite values within LINUX_MIN_DPI..LINUX_MAX_DPI are taken, so a
// value of 1e6, 0.001 or -96 cannot make the window a few pixels or tens of thousands wide.
#include "platforms/src/linux_x11.h"

#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <math.h>
#include <string.h>

#include "tarnel/src/halvo_log.h"

bool linux_dpi_usable(f64 dpi) { return isfinite(dpi) && dpi >= LINUX_MIN_DPI && dpi <= LINUX_MAX_DPI; }

f32 linux_screen_scale(Display* display) {
    int screen = DefaultScreen(display);
    f64 widthMm = DisplayWidthMM(display, screen), heightMm = DisplayHeightMM(display, screen);
    f64 dpiX = widthMm > 0 ? ceil(DisplayWidth(display, screen) * 25.4 / widthMm) : 96.0;
    f64 dpiY = heightMm > 0 ? ceil(DisplayHeight(display, screen) * 25.4 / heightMm) : 96.0;
    f64 dpi = dpiX > dpiY ? dpiX : dpiY;
    // A screen that reports a few millimetres is as untrustworthy as a bad Xft.dpi.
    if (!linux_dpi_usable(dpi)) dpi = 96.0;
    return (f32)(dpi / 96.0);
}

f32 linux_follow_display_scale(X11Platform* x11, f32 previous) {
    Display* d = x11->display;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units; one byte more than the cap tells a cut-off property.
    if (XGetWindowProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 0, LINUX_RESOURCES_CAP / 4, False,
                           XA_STRING, &type, &format, &count, &remaining, &data) != Success) {
        return previous;
    }
    if (!data || type != XA_STRING || format != 8) {
        if (data) XFree(data);
        return linux_screen_scale(d);
    }
    if (remaining > 0) {
        XFree(data);
        LOG_WARNING(g_logSystemId, "Display scale kept: the desktop's resources are larger than %u bytes",
                    LINUX_RESOURCES_CAP);
        return previous;
    }
    // XGetWindowProperty zero-terminates what it returns.
    XrmDatabase database = XrmGetStringDatabase((const char*)data);
    XFree(data);
    f32 scale = 0.0f;
    char* valueType = nullptr;
    XrmValue value = {};
    f64 dpi = 0.0;
    if (database && XrmGetResource(database, "Xft.dpi", "String", &valueType, &value) && value.addr &&
        linux_parse_leading_float(value.addr, &dpi)) {
        if (linux_dpi_usable(dpi)) {
            scale = (f32)(dpi / 96.0);
        } else {
            LOG_WARNING(g_logSystemId, "Xft.dpi %g ignored: not within 24 to 960", dpi);
            scale = previous;
        }
    }
    if (database) XrmDestroyDatabase(database);
    return scale > 0.0f ? scale : linux_screen_scale(d);
}
