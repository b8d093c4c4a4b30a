// What normal start takes from a Linux desktop.
#include "desktop_overlay/app/native.h"

#include <QDir>
#include <QtGlobal>

#include <xcb/xcb.h>

namespace pelmora::native {

namespace {
constexpr std::string_view NO_DISPLAY_MESSAGE =
    "Pelmora Overlay needs an X11 display (X11, or XWayland in a Wayland session), and none could be opened.";
}  // namespace

std::optional<std::string> platform_problem() {
    // The simulator, run under Wine or Proton, is an X11 window (an XWayland one in a Wayland
    // session); only an X11 client can see it, follow it and lay a window over it.
    qputenv("QT_QPA_PLATFORM", "xcb");
    xcb_connection_t* display = xcb_connect(nullptr, nullptr);
    const bool opened = xcb_connection_has_error(display) == 0;
    xcb_disconnect(display);
    if (!opened) return std::string(NO_DISPLAY_MESSAGE);
    return std::nullopt;
}

QString data_root() {
    // XDG's base directory rules: a relative value is ignored.
    const QString data_home = qEnvironmentVariable("XDG_DATA_HOME");
    if (!data_home.isEmpty() && QDir::isAbsolutePath(data_home)) return data_home;
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) return {};
    return QDir(home).filePath(QStringLiteral(".local/share"));
}

std::string_view data_directory_message() {
    return "Pelmora Overlay could not create its data folder. Check that XDG_DATA_HOME (or ~/.local/share) names "
           "a folder you can write to.";
}

}  // namespace pelmora::native
