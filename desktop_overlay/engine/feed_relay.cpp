// The engine's only way out: a relay on a loopback port that carries the feed origin, and
// nothing else, to the feed, directly or through the system's HTTP proxy as the system says
// for each new connection.
#include "desktop_overlay/engine/feed_relay.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/policy/proxy_answer.h"
#include "desktop_overlay/policy/proxy_request.h"

namespace pelmora {

// One client of the relay and its own connection onward: to the feed, or to the system's proxy,
// as the route said when its first admitted head came. Client bytes stay in the client
// socket's buffer until they are judged: a head is read only when whole and the answer before
// it has ended, and only an admitted one is passed on, with exactly the body its length
// announces; after an admitted CONNECT, which must be the connection's first request, the two
// sides are joined as they are. What it holds is bounded: a head, and `max_buffered` each way
// beside what each socket reads ahead.
class RelayConnection : public QObject {
public:
    RelayConnection(FeedRelay& relay, qintptr descriptor);
    // The sockets end without calling back into a connection that is going.
    ~RelayConnection() override {
        client_.disconnect(this);
        upstream_.disconnect(this);
        client_.abort();
        upstream_.abort();
    }

    // Idle: no whole head yet, nothing passed on, no connection onward begun.
    bool without_head() const {
        return state_ == State::head && !passed_any_ && upstream_.state() == QAbstractSocket::UnconnectedState;
    }
    // Quiet for a while, nothing waiting either way: a tunnel (whose answers the relay cannot
    // see), or a kept connection between requests, its last answer ended.
    bool resting() const {
        if (client_.bytesAvailable() > 0 || upstream_.bytesAvailable() > 0 || client_.bytesToWrite() > 0 ||
            upstream_.bytesToWrite() > 0 || quiet_.elapsed() < relay_.limits_.rest_after_ms)
            return false;
        return state_ == State::tunnel || (state_ == State::head && passed_any_ && answer_.ended());
    }
    qint64 quiet_ms() const { return quiet_.elapsed(); }
    void end();
    // The relay has its first route: a connection that waited for it goes on.
    void route_ready();

private:
    // route: an admitted head waits for the relay's first route.
    enum class State { head, route, body, connect_reply, tunnel, closing };

    void advance();
    bool direct() const { return way_->way == RouteAnswer::Way::direct; }
    void connect_onward();
    void open_tunnel();
    void upstream_readable();
    void refuse(const char* status);
    qint64 pump(QTcpSocket& from, QTcpSocket& to, qint64 limit);
    void upstream_gone();

    FeedRelay& relay_;
    QTcpSocket client_;
    QTcpSocket upstream_;
    QTimer timer_;
    State state_ = State::head;
    std::optional<RouteAnswer> way_;  // this connection's route, taken once
    quint64 body_left_ = 0;
    QElapsedTimer quiet_;  // since bytes last moved
    bool passed_any_ = false;
    AnswerTracker answer_;  // of the last request passed on, when not a tunnel
    bool ended_ = false;
};

namespace {
constexpr qint64 UPSTREAM_READ_BUFFER = 64 * 1024;
constexpr qint64 CHUNK = 16 * 1024;

std::string_view view(const QByteArray& bytes) { return {bytes.constData(), static_cast<std::size_t>(bytes.size())}; }
}  // namespace

RelayConnection::RelayConnection(FeedRelay& relay, qintptr descriptor) : QObject(&relay), relay_(relay) {
    client_.setProxy(QNetworkProxy::NoProxy);
    upstream_.setProxy(QNetworkProxy::NoProxy);
    // A whole head must fit in the client's buffer, which is judged in place.
    client_.setReadBufferSize(static_cast<qint64>(MAX_PROXY_HEAD));
    upstream_.setReadBufferSize(UPSTREAM_READ_BUFFER);
    timer_.setSingleShot(true);
    timer_.setInterval(relay.limits_.head_timeout_ms);
    quiet_.start();
    connect(&timer_, &QTimer::timeout, this, [this] {
        // No route in time: refused, and the surface loads again.
        if (state_ == State::route) return refuse("502 Bad Gateway");
        if (state_ == State::tunnel) {
            const qint64 left = relay_.limits_.tunnel_quiet_ms - quiet_.elapsed();
            if (left > 0) return timer_.start(static_cast<int>(left));
        }
        end();
    });
    connect(&client_, &QTcpSocket::readyRead, this, &RelayConnection::advance);
    connect(&client_, &QTcpSocket::bytesWritten, this, &RelayConnection::upstream_readable);
    connect(&client_, &QTcpSocket::disconnected, this, &RelayConnection::end);
    connect(&client_, &QTcpSocket::errorOccurred, this, &RelayConnection::end);
    connect(&upstream_, &QTcpSocket::connected, this, &RelayConnection::advance);
    connect(&upstream_, &QTcpSocket::readyRead, this, &RelayConnection::upstream_readable);
    connect(&upstream_, &QTcpSocket::bytesWritten, this, &RelayConnection::advance);
    connect(&upstream_, &QTcpSocket::disconnected, this, &RelayConnection::upstream_gone);
    connect(&upstream_, &QTcpSocket::errorOccurred, this, &RelayConnection::upstream_gone);
    if (!client_.setSocketDescriptor(descriptor)) {
        QTimer::singleShot(0, this, &RelayConnection::end);
        return;
    }
    timer_.start();
}

void RelayConnection::end() {
    if (ended_) return;
    ended_ = true;
    timer_.stop();
    client_.abort();
    upstream_.abort();
    relay_.forget(this);
    deleteLater();
}

void RelayConnection::advance() {
    if (ended_) return;
    for (;;) {
        switch (state_) {
            case State::head: {
                // One request at a time: the next is judged once the answer before it has ended.
                if (!answer_.ended()) return;
                const ProxyHead head = parse_proxy_head(view(client_.peek(static_cast<qint64>(MAX_PROXY_HEAD))));
                if (head.state == HeadState::incomplete) return;
                if (head.state == HeadState::malformed) return refuse("400 Bad Request");
                if (!relay_.feed_ || !relay_admits(head.request, *relay_.feed_)) return refuse("403 Forbidden");
                // A tunnel only as the first request: after another, the proxy's answer to that
                // one would be taken for the tunnel's.
                if (head.request.method == "CONNECT" && passed_any_) return refuse("403 Forbidden");
                if (!way_) way_ = relay_.route_.current();
                if (!way_) {
                    state_ = State::route;
                    timer_.start(relay_.limits_.route_wait_ms);
                    return;
                }
                if (way_->way == RouteAnswer::Way::unusable) return refuse("502 Bad Gateway");
                if (upstream_.state() == QAbstractSocket::UnconnectedState) return connect_onward();
                if (upstream_.state() != QAbstractSocket::ConnectedState) return;
                const QByteArray bytes = client_.read(static_cast<qint64>(head.request.head_size));
                passed_any_ = true;
                quiet_.restart();
                timer_.start();
                if (head.request.method == "CONNECT") {
                    if (!direct()) {
                        upstream_.write(bytes);
                        state_ = State::connect_reply;
                        return;
                    }
                    // Connected to the feed's host and port: the tunnel is ours to answer.
                    client_.write("HTTP/1.1 200 Connection established\r\n\r\n");
                    return open_tunnel();
                }
                answer_.expect(head.request.method == "HEAD");
                upstream_.write(direct() ? QByteArray::fromStdString(origin_form_head(view(bytes), head.request))
                                         : bytes);
                body_left_ = head.request.body_size;
                state_ = State::body;
                break;
            }
            case State::body: {
                body_left_ -= static_cast<quint64>(pump(client_, upstream_, static_cast<qint64>(body_left_)));
                if (body_left_ > 0) return;
                state_ = State::head;
                break;
            }
            case State::tunnel:
                pump(client_, upstream_, -1);
                return;
            case State::route:
            case State::connect_reply:
            case State::closing:
                return;
        }
    }
}

void RelayConnection::route_ready() {
    if (ended_ || state_ != State::route) return;
    state_ = State::head;
    timer_.start(relay_.limits_.head_timeout_ms);
    advance();
}

void RelayConnection::connect_onward() {
    if (!direct()) return upstream_.connectToHost(way_->proxy.host, way_->proxy.port);
    QString host = qt_text(relay_.feed_->host);
    if (host.startsWith(QLatin1Char('['))) host = host.mid(1, host.size() - 2);
    upstream_.connectToHost(host, qt_text(relay_.feed_->port).toUShort());
}

void RelayConnection::open_tunnel() {
    state_ = State::tunnel;
    timer_.start(relay_.limits_.tunnel_quiet_ms);
    pump(upstream_, client_, -1);
    pump(client_, upstream_, -1);
}

void RelayConnection::upstream_readable() {
    if (ended_ || state_ == State::closing) return;
    if (state_ != State::connect_reply) {
        if (state_ != State::tunnel) timer_.start();
        pump(upstream_, client_, -1);
        // The answer has ended: a request that came meanwhile is judged now.
        if (state_ == State::head && answer_.ended() && client_.bytesAvailable() > 0) advance();
        return;
    }
    // The system proxy's answer to the CONNECT: only a success opens the tunnel.
    const QByteArray reply = upstream_.peek(static_cast<qint64>(MAX_PROXY_HEAD));
    const qsizetype end_of_head = reply.indexOf("\r\n\r\n");
    if (end_of_head < 0) {
        if (reply.size() >= static_cast<qsizetype>(MAX_PROXY_HEAD)) refuse("502 Bad Gateway");
        return;
    }
    const bool success = reply.startsWith("HTTP/1.") && reply.size() > 12 && reply[8] == ' ' && reply[9] == '2';
    if (!success) return refuse("502 Bad Gateway");
    client_.write(upstream_.read(end_of_head + 4));
    open_tunnel();
}

// Moves what one side has toward the other, as far as the other's write buffer allows;
// limit < 0: no limit. Gives the bytes moved.
qint64 RelayConnection::pump(QTcpSocket& from, QTcpSocket& to, qint64 limit) {
    if (ended_) return 0;
    qint64 moved = 0;
    while (from.bytesAvailable() > 0 && to.bytesToWrite() < relay_.limits_.max_buffered &&
           (limit < 0 || moved < limit)) {
        qint64 size = std::min({from.bytesAvailable(), CHUNK, relay_.limits_.max_buffered - to.bytesToWrite()});
        if (limit >= 0) size = std::min(size, limit - moved);
        // Copied through a buffer of its own: a block taken from the read buffer as it is may
        // keep a larger allocation alive in the write buffer than the bytes it holds.
        char bytes[CHUNK];
        const qint64 read = from.read(bytes, size);
        if (read <= 0) break;
        if (&from == &upstream_ && state_ != State::tunnel) answer_.read({bytes, static_cast<std::size_t>(read)});
        to.write(bytes, read);
        moved += read;
    }
    if (moved > 0) quiet_.restart();
    return moved;
}

// The feed or the system's proxy closed, or could not be reached: what it sent reaches the
// client, then the client is closed too.
void RelayConnection::upstream_gone() {
    if (ended_ || state_ == State::closing) return;
    if (!passed_any_ || state_ == State::connect_reply) return refuse("502 Bad Gateway");
    while (upstream_.bytesAvailable() > 0) client_.write(upstream_.read(CHUNK));
    state_ = State::closing;
    client_.disconnectFromHost();
    timer_.start(relay_.limits_.head_timeout_ms);
}

// Answered only while nothing from onward has reached the client; otherwise the connection just
// ends, so that no answer of ours falls into a response of theirs.
void RelayConnection::refuse(const char* status) {
    if (ended_ || state_ == State::closing) return;
    const bool answered_before = passed_any_ && state_ != State::connect_reply;
    state_ = State::closing;
    upstream_.abort();
    if (answered_before || client_.state() != QAbstractSocket::ConnectedState) return end();
    client_.write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client_.disconnectFromHost();
    timer_.start(relay_.limits_.head_timeout_ms);
}

FeedRelay::FeedRelay(std::string_view origin, RouteQuery query, RelayLimits limits, QObject* parent)
    : QTcpServer(parent),
      feed_(feed_endpoint(origin)),
      limits_(limits),
      route_(std::string(origin), std::move(query), limits.route_max_age_ms) {
    setProxy(QNetworkProxy::NoProxy);
    connect(&route_, &RouteKeeper::answered, this, [this] {
        // A connection refused on the way is only scheduled for deletion: the copy stays valid.
        const std::list<RelayConnection*> waiting = connections_;
        for (RelayConnection* connection : waiting) connection->route_ready();
    });
}

FeedRelay::~FeedRelay() {
    // The connections are children, deleted after this; none may call forget() then.
    for (RelayConnection* connection : connections_) delete connection;
    connections_.clear();
}

bool FeedRelay::listen_on_loopback() { return listen(QHostAddress::LocalHost, 0); }

void FeedRelay::incomingConnection(qintptr descriptor) {
    if (static_cast<int>(connections_.size()) >= limits_.max_connections) {
        auto idle = std::find_if(connections_.begin(), connections_.end(),
                                 [](RelayConnection* c) { return c->without_head(); });
        // Then the one resting the longest: the engine keeps its connections for minutes, for
        // every profile, as the relay is its only proxy.
        if (idle == connections_.end()) {
            qint64 quietest = -1;
            for (auto c = connections_.begin(); c != connections_.end(); ++c) {
                if ((*c)->resting() && (*c)->quiet_ms() > quietest) {
                    quietest = (*c)->quiet_ms();
                    idle = c;
                }
            }
        }
        if (idle == connections_.end()) {
            QTcpSocket refused;
            refused.setSocketDescriptor(descriptor);
            refused.abort();
            return;
        }
        (*idle)->end();
    }
    connections_.push_back(new RelayConnection(*this, descriptor));
}

void FeedRelay::forget(RelayConnection* connection) { connections_.remove(connection); }

FeedRoute::FeedRoute(std::string_view origin, RouteQuery query) {
    relay_ = std::make_unique<ServerThread>(
        [this, origin = std::string(origin), query = std::move(query)]() -> std::unique_ptr<QTcpServer> {
            auto relay = std::make_unique<FeedRelay>(origin, query);
            if (!relay->listen_on_loopback()) return nullptr;
            relay_object_ = relay.get();
            asking_ = relay->route_asking();
            return relay;
        });
    if (relay_->port() == 0) {
        relay_.reset();
        relay_object_ = nullptr;
    }
}

void FeedRoute::begin_asking() {
    if (FeedRelay* relay = relay_object_) {
        QMetaObject::invokeMethod(
            relay, [relay] { relay->begin_asking(); }, Qt::QueuedConnection);
    }
}

void FeedRoute::network_changed() {
    // Not queued: a load made right after this call must find the kept route stale.
    if (FeedRelay* relay = relay_object_) relay->network_changed();
}

}  // namespace pelmora
