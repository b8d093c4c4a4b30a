#pragma once

// The engine's only way out: a relay on a loopback port that carries the feed origin, and
// nothing else, to the feed, directly or through the system's HTTP proxy as the system says
// for each new connection.

#include <QString>
#include <QTcpServer>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_overlay/engine/relay_route.h"
#include "desktop_overlay/engine/server_thread.h"
#include "desktop_overlay/policy/feed_endpoint.h"

namespace pelmora {

struct RelayLimits {
    int max_connections = 64;
    // Time allowed for a whole request head, and for silence while no tunnel is open.
    int head_timeout_ms = 30000;
    // Bytes that may wait to be written, each way; the relay stops reading the other side then.
    qint64 max_buffered = 64 * 1024;
    // How long a connection waits for the first route; below the surface's bound on a load,
    // so that a refused load is the surface's to retry.
    int route_wait_ms = 20000;
    // How long a kept route serves before a new connection has the system asked again.
    int route_max_age_ms = 60000;
    // Silence either way that ends a tunnel: as long as the engine keeps an idle connection.
    int tunnel_quiet_ms = 300000;
    // Silence after which a connection may make room for a new one: a tunnel, or a kept
    // connection whose last answer has ended.
    int rest_after_ms = 2000;
};

class RelayConnection;

// A forwarding proxy on a loopback port: the engine's only proxy. It passes on only what
// `relay_admits` lets through for the feed origin, a CONNECT only as a connection's first
// request; it refuses everything else, and logs nothing of a request. Each new connection
// takes the route kept at the time and keeps it to its end: directly (a tunnel answered here,
// an absolute-form request passed on in origin form) or through the system's HTTP proxy
// (passed on as it came); a route the relay cannot use refuses it. When every place is taken,
// a new connection pushes out the oldest one that has not sent a whole head, or else the one
// resting the longest (a tunnel, or a connection whose last answer has ended, quiet for a
// while), so idle connections cannot starve the engine's.
class FeedRelay : public QTcpServer {
    Q_OBJECT
public:
    FeedRelay(std::string_view origin, RouteQuery query = system_route, RelayLimits limits = {},
              QObject* parent = nullptr);
    ~FeedRelay() override;

    // Listens on 127.0.0.1, on a free port.
    bool listen_on_loopback();
    int open_connections() const { return static_cast<int>(connections_.size()); }

    // On the relay's thread: the system may be asked from now on.
    void begin_asking() { route_.begin(); }
    // Safe from any thread: the kept route is stale from now on.
    void network_changed() { route_.network_changed(); }
    // How many route answers were taken; safe from any thread.
    int routes_taken() const { return route_.answers(); }
    RouteAsking route_asking() const { return route_.asking(); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class RelayConnection;
    void forget(RelayConnection* connection);

    std::optional<FeedEndpoint> feed_;  // none: the origin cannot be read, and nothing passes
    RelayLimits limits_;
    RouteKeeper route_;
    std::list<RelayConnection*> connections_;  // oldest first
};

// The engine's way out, made before the application object and kept until after it: a
// `FeedRelay` of its own, listening at once on its own thread, whose route the system is asked
// for only once told to begin (or by the first connection that needs one). Its calls are safe
// from any thread. Its end waits for no question still out.
class FeedRoute {
public:
    explicit FeedRoute(std::string_view origin, RouteQuery query = system_route);
    // 0 when the relay could not listen: the engine then reaches nothing.
    quint16 relay_port() const { return relay_ ? relay_->port() : 0; }

    void begin_asking();
    // The kept route is stale from this call on: the next connection waits for a new answer.
    void network_changed();
    int routes_taken() const { return relay_object_ ? relay_object_->routes_taken() : 0; }
    // Whether a question is out; outlives the route.
    RouteAsking asking() const { return asking_; }

private:
    std::unique_ptr<ServerThread> relay_;
    FeedRelay* relay_object_ = nullptr;  // on the relay's thread, as long as relay_ lives
    RouteAsking asking_;
};

}  // namespace pelmora
