#pragma once

// The engine's switches that close every route out of the browser but the one to the feed
// origin, and the program's arguments that carry them to the engine.

#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

#include "desktop_overlay/engine/feed_relay.h"
#include "desktop_overlay/policy/feed_origin.h"

namespace pelmora {

// Engine switches that close every route out of the browser but the one to the feed origin.
// The request interceptor never sees worker sockets, redirect targets, WebTransport, WebRTC,
// DNS prefetch or requests made while a page is torn down; these switches act below all of
// them: every connection goes to a proxy that cannot be reached, except the feed origin's
// host and port, and no host name but the feed origin's is ever resolved.
// `origin` is "scheme://host" or "scheme://host:port", as the feed origin is written.
// With a relay port, the feed origin too goes through the proxy on that loopback port (a
// `FeedRelay`, which passes on nothing else), and so does every other address.
QStringList engine_switches(std::string_view origin = FEED_ORIGIN, quint16 relay_port = 0);

// The argument vector for the application object of a program that shows a feed page: the
// program name, then "--webEngineArgs" and the engine switches, which the engine reads when
// it starts, for the route the system gives the feed origin. Must outlive the application
// object, which keeps the vector, and holds the route's relay.
class EngineArguments {
public:
    explicit EngineArguments(const char* program, std::string_view origin = FEED_ORIGIN);
    EngineArguments(const EngineArguments&) = delete;
    EngineArguments& operator=(const EngineArguments&) = delete;

    int& argc() { return argc_; }
    char** argv() { return pointers_.data(); }

    quint16 relay_port() const { return route_.relay_port(); }

private:
    FeedRoute route_;
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
    int argc_ = 0;
};

}  // namespace pelmora
