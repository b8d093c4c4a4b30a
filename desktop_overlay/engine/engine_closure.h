#pragma once

// The engine's switches that close every route out of the browser but the one through the feed
// relay, and the program's arguments that carry them to the engine.

#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

#include "desktop_overlay/engine/feed_relay.h"
#include "desktop_overlay/policy/feed_origin.h"

namespace pelmora {

// Engine switches that close every route out of the browser but the one through the relay on
// `relay_port`, which passes on nothing but the feed origin. The request interceptor never sees
// worker sockets, redirect targets, WebTransport, WebRTC, DNS prefetch or requests made while a
// page is torn down; these switches act below all of them: every connection, loopback
// included, goes to the relay, and the engine resolves no host name at all. Without a relay
// (port 0) every connection goes to a proxy that cannot be reached.
QStringList engine_switches(quint16 relay_port);

// The argument vector for the application object of a program that shows a feed page: the
// program name, then "--webEngineArgs" and the engine switches, which the engine reads when
// it starts. Holds the engine's way out (`FeedRoute`), whose relay listens from now on; the
// route itself is asked for only once the route is told to begin. Must outlive the application
// object, which keeps the vector.
class EngineArguments {
public:
    explicit EngineArguments(const char* program, std::string_view origin = FEED_ORIGIN,
                             RouteQuery query = system_route);
    EngineArguments(const EngineArguments&) = delete;
    EngineArguments& operator=(const EngineArguments&) = delete;

    int& argc() { return argc_; }
    char** argv() { return pointers_.data(); }

    FeedRoute& route() { return route_; }

private:
    FeedRoute route_;
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
    int argc_ = 0;
};

}  // namespace pelmora
