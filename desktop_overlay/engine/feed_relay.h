#pragma once

// The feed's route when the system sends it through an HTTP proxy: a relay on a loopback port
// that carries the feed origin, and nothing else, to that proxy.

#include <QString>
#include <QTcpServer>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_overlay/engine/server_thread.h"
#include "desktop_overlay/policy/feed_endpoint.h"

namespace pelmora {

// An HTTP proxy that the system names for the feed origin.
struct SystemProxy {
    QString host;
    quint16 port = 0;
};

// The proxy the system uses for the feed origin: the environment on Linux, the system
// settings and automatic configuration on Windows. None when the system sends the feed
// directly, or through a proxy other than an HTTP one.
std::optional<SystemProxy> system_proxy_for(std::string_view origin);

struct RelayLimits {
    int max_connections = 64;
    // Time allowed for a whole request head, and for silence while no tunnel is open.
    int head_timeout_ms = 30000;
    // Bytes waiting to be written, each way, before the relay stops reading the other side.
    qint64 max_buffered = 64 * 1024;
};

class RelayConnection;

// A forwarding proxy on a loopback port: the engine's only proxy when the system sends the
// feed through one. It passes on, through the system's proxy, only what `relay_admits` lets
// through for the feed origin, a CONNECT only as a connection's first request; it refuses
// everything else, and logs nothing of a request. When every place is taken, a new
// connection pushes out the oldest one that has not sent a whole head, so idle connections
// cannot starve the engine's.
class FeedRelay : public QTcpServer {
    Q_OBJECT
public:
    FeedRelay(std::string_view origin, SystemProxy upstream, RelayLimits limits = {}, QObject* parent = nullptr);
    ~FeedRelay() override;

    // Listens on 127.0.0.1, on a free port.
    bool listen_on_loopback();
    int open_connections() const { return static_cast<int>(connections_.size()); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class RelayConnection;
    void forget(RelayConnection* connection);

    std::optional<FeedEndpoint> feed_;  // none: the origin cannot be read, and nothing passes
    SystemProxy upstream_;
    RelayLimits limits_;
    std::list<RelayConnection*> connections_;  // oldest first
};

// How the engine reaches the feed origin: directly, or where the system sends the feed
// through an HTTP proxy, by way of a `FeedRelay` of its own. Asks the system once, when made;
// made before the application object and kept until after it.
class FeedRoute {
public:
    explicit FeedRoute(std::string_view origin);
    quint16 relay_port() const { return relay_ ? relay_->port() : 0; }  // 0: the feed goes direct

private:
    std::unique_ptr<ServerThread> relay_;
};

}  // namespace pelmora
