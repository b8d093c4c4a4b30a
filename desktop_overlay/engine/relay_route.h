#pragma once

// How the feed relay reaches the feed origin for a new connection: directly, or through the
// system's HTTP proxy. The system is asked off the start path, on a thread of the route's own,
// and its answer is kept.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// An HTTP proxy that the system names for the feed origin.
struct SystemProxy {
    QString host;
    quint16 port = 0;
};

struct RouteAnswer {
    enum class Way {
        direct,    // a connection of the relay's own to the feed's host and port
        proxy,     // through `proxy`
        unusable,  // a SOCKS or other proxy the relay does not speak, or no answer: nothing passes
    };
    Way way = Way::unusable;
    SystemProxy proxy;

    static RouteAnswer direct() { return {Way::direct, {}}; }
    static RouteAnswer through(QString host, quint16 port) { return {Way::proxy, {std::move(host), port}}; }
    static RouteAnswer unusable() { return {}; }
};

// Asks for the feed origin's route. It may block for seconds (on Windows the system's
// automatic proxy detection), so it never runs on the interface thread or the relay's.
using RouteQuery = std::function<RouteAnswer(std::string_view origin)>;

// The system's route for the feed origin: the environment on Linux, the system settings and
// automatic configuration on Windows.
RouteAnswer system_route(std::string_view origin);

// The route the relay keeps, on the relay's thread. Nothing is asked before `begin` or the
// first connection that needs a route. Then the answer is kept, and asked again after a
// network change, or by a connection that finds it older than `max_age_ms`; a connection
// meanwhile takes the kept answer.
class RouteKeeper : public QObject {
    Q_OBJECT
public:
    RouteKeeper(std::string origin, RouteQuery query, int max_age_ms, QObject* parent = nullptr);
    // Waits for a question still being asked: the query gets no chance to outlive it.
    ~RouteKeeper() override;

    void begin();
    void network_changed();
    // The route for a new connection; none while the first answer is outstanding.
    std::optional<RouteAnswer> current();
    // How many answers were taken; safe from any thread.
    int answers() const { return answers_.load(); }

signals:
    void answered();

private:
    void ask();
    void take(const RouteAnswer& answer);

    std::string origin_;
    RouteQuery query_;
    int max_age_ms_;
    bool began_ = false;
    bool asking_ = false;
    bool ask_again_ = false;  // the network changed while a question was out
    std::optional<RouteAnswer> kept_;
    QElapsedTimer kept_since_;
    std::unique_ptr<QThread> asker_;
    std::atomic<int> answers_{0};
};

}  // namespace pelmora
