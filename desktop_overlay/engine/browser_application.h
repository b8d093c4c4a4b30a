#pragma once

// The application object of a program that shows feed pages, made only once the browser
// engine is ready: its debugging variables gone and its switches closed to the feed origin.

#include <QApplication>

#include <string_view>

#include "desktop_overlay/engine/engine_closure.h"
#include "desktop_overlay/policy/feed_origin.h"

namespace pelmora {

// Removes the browser engine's sandbox, extra-switch and remote-debugging variables.
void clear_browser_debug_environment();

namespace detail {
// What must happen before the application object of a program with the browser engine
// exists: the engine's debugging variables removed (the engine and every process it starts
// inherit the cleaned environment), contexts shared between pages, and the switches that
// close the engine to the feed origin.
class EngineReady {
public:
    EngineReady(const char* program, std::string_view origin, RouteQuery query);
    EngineArguments& arguments() { return arguments_; }

private:
    EngineArguments arguments_;
};
}  // namespace detail

// The application object of a program that shows feed pages, made after the engine is ready
// and kept running when its last window closes. None of the process's own arguments reach Qt
// or the engine: only `program` and the engine switches.
class BrowserApplication {
public:
    explicit BrowserApplication(const char* program, std::string_view origin = FEED_ORIGIN,
                                RouteQuery query = system_route);

    QApplication& app() { return app_; }
    // The engine's way out; its route is asked for only once told to begin.
    FeedRoute& route() { return ready_.arguments().route(); }

private:
    detail::EngineReady ready_;  // first: it must be done before app_ is made, and outlive it
    QApplication app_;
};

}  // namespace pelmora
