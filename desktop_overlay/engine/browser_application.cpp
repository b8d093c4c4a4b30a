// The application object of a program that shows feed pages, made only once the browser
// engine is ready: its debugging variables gone and its switches closed to the feed origin.
#include "desktop_overlay/engine/browser_application.h"

#include <utility>

namespace pelmora {

void clear_browser_debug_environment() {
    for (const char* name :
         {"QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_REMOTE_DEBUGGING"}) {
        qunsetenv(name);
    }
}

detail::EngineReady::EngineReady(const char* program, std::string_view origin, RouteQuery query)
    : arguments_(program, origin, std::move(query)) {
    clear_browser_debug_environment();
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

BrowserApplication::BrowserApplication(const char* program, std::string_view origin, RouteQuery query)
    : ready_(program, origin, std::move(query)), app_(ready_.arguments().argc(), ready_.arguments().argv()) {
    QApplication::setQuitOnLastWindowClosed(false);
}

}  // namespace pelmora
