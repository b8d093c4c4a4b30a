/*
 * Accepts client connections and gives each its own ProxyLink, which reads one request at a time,
 * notes it, and then answers it itself, passes it upstream or opens a tunnel. ProxyLink::advance()
 * is the state machine behind this: it runs until bytes or the upstream connection are missing,
 * and the signals of both sockets start it again where the fields say it stopped. The request list
 * and the refusal settings live in TestProxy behind a mutex, so a test may read and change them
 * from another thread.
 */
#include "tests/support/test_proxy/test_proxy.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>
#include <optional>
#include <utility>

#include "desktop_overlay/policy/proxy_request.h"

namespace pelmora::test {

// One client connection. Requests are read one by one, so that each is noted; a connection
// carries requests for one host only, as the engine's do.
class ProxyLink : public QObject {
public:
    ProxyLink(TestProxy& proxy, qintptr descriptor) : QObject(&proxy), proxy_(proxy) {
        // Without this, both sockets would follow the application's proxy setting, which in a test
        // may name this very proxy.
        client_.setProxy(QNetworkProxy::NoProxy);
        upstream_.setProxy(QNetworkProxy::NoProxy);
        connect(&client_, &QTcpSocket::readyRead, this, &ProxyLink::advance);
        connect(&client_, &QTcpSocket::disconnected, this, &ProxyLink::end);
        connect(&upstream_, &QTcpSocket::connected, this, &ProxyLink::advance);
        connect(&upstream_, &QTcpSocket::readyRead, this, [this] {
            // A server that speaks first must not reach the client ahead of the proxy's own 200
            // line, so until the tunnel is open its bytes stay in the socket's buffer.
            if (!tunnel_ && connect_target_) return;
            const QByteArray bytes = upstream_.readAll();
            client_.write(bytes);
            if (!tunnel_) follow_replies(bytes);
        });
        connect(&upstream_, &QTcpSocket::disconnected, this, [this] {
            // Last bytes are queued before the close, because disconnectFromHost() still sends
            // what has been written.
            if (upstream_.isOpen()) client_.write(upstream_.readAll());
            client_.disconnectFromHost();
        });
        connect(&upstream_, &QTcpSocket::errorOccurred, this, [this] {
            // The signal also comes when an established connection closes. The 502 is meant only
            // for a connection that failed before a request was passed on or answered.
            if (upstream_.state() != QAbstractSocket::ConnectedState && !answered_) answer("502 Bad Gateway");
        });
        if (!client_.setSocketDescriptor(descriptor)) deleteLater();
    }

    ~ProxyLink() override {
        // abort() emits disconnected, so the signals are cut first; otherwise the slots would run
        // on a link that is being destroyed.
        client_.disconnect(this);
        upstream_.disconnect(this);
        upstream_.abort();
        client_.abort();
    }

private:
    void advance() {
        // The order of the steps matters: the waiting head goes out before its body, and the body
        // before the next head is parsed, so body bytes are not taken for a request.
        while (!ended_) {
            if (tunnel_) {
                upstream_.write(client_.readAll());
                return;
            }
            if (!pending_head_.isEmpty()) {
                // The connected signal calls advance() again and sends the head then.
                if (upstream_.state() != QAbstractSocket::ConnectedState) return;
                answered_ = true;
                if (connect_target_) {
                    client_.write("HTTP/1.1 200 Connection established\r\n\r\n");
                    tunnel_ = true;
                } else {
                    upstream_.write(pending_head_);
                    ++replies_due_;
                }
                pending_head_.clear();
                continue;
            }
            if (body_left_ > 0) {
                // Takes what has arrived and no more than the rest of this body: of 10 bytes due
                // with 4 there, 4 go on and body_left_ becomes 6.
                const QByteArray body = client_.read(static_cast<qint64>(body_left_));
                if (body.isEmpty()) return;
                upstream_.write(body);
                body_left_ -= static_cast<quint64>(body.size());
                continue;
            }
            // Peeking leaves an incomplete head in the socket, to be parsed whole next time. Once
            // it is complete, read() below takes exactly the head and leaves the body.
            const QByteArray bytes = client_.peek(static_cast<qint64>(MAX_PROXY_HEAD));
            const ProxyHead head =
                parse_proxy_head(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            if (head.state == HeadState::incomplete) return;
            if (head.state == HeadState::malformed) return answer("400 Bad Request");
            const bool refused_tunnel = head.request.method == "CONNECT" && proxy_.refuses_tunnels();
            // Answers go back in the order of the requests: ours after those still coming.
            if (refused_tunnel && replies_due_ > 0) return;
            const QByteArray raw = client_.read(static_cast<qint64>(head.request.head_size));
            proxy_.note(QString::fromStdString(head.request.method + ' ' + head.request.target));
            if (!proxy_.refusal().isEmpty()) return answer(proxy_.refusal());
            if (refused_tunnel) {
                client_.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            if (!start(head.request, raw)) return answer("400 Bad Request");
        }
    }

    // Connects toward the request's host, or checks that this connection already goes there.
    bool start(const ProxyRequest& request, const QByteArray& raw) {
        QString authority = QString::fromStdString(request.target);
        QByteArray head = raw;
        connect_target_ = request.method == "CONNECT";
        if (!connect_target_) {
            if (!authority.startsWith(QStringLiteral("http://"))) return false;
            authority = authority.mid(7);
            const qsizetype slash = authority.indexOf(QLatin1Char('/'));
            if (slash < 0) return false;
            const QByteArray path = authority.mid(slash).toUtf8();
            authority = authority.left(slash);
            const qsizetype line_end = raw.indexOf("\r\n");
            head = QByteArray::fromStdString(request.method) + ' ' + path + raw.mid(raw.lastIndexOf(' ', line_end));
            body_left_ = request.body_size;
        }
        pending_head_ = head;
        // Later requests reuse the one upstream connection, so their authority must match the
        // first as text: "feed.test" and "feed.test:80" count as different.
        if (!authority_.isEmpty()) return authority_ == authority.toLower();
        authority_ = authority.toLower();
        const qsizetype colon = authority_.lastIndexOf(QLatin1Char(':'));
        const QString host = colon < 0 ? authority_ : authority_.left(colon);
        const quint16 port = colon < 0 ? 80 : authority_.mid(colon + 1).toUShort();
        upstream_.connectToHost(proxy_.address_of(host), port);
        return true;
    }

    // Follows the answers to requests passed on (the feed's all carry a length), so that one
    // of the proxy's own can wait for them.
    void follow_replies(QByteArray bytes) {
        while (replies_due_ > 0 && !bytes.isEmpty()) {
            if (reply_left_ > 0) {
                // A body may come in pieces: with a length of 5 and 3 bytes here, 2 stay due; the
                // piece that brings the count to 0 completes the answer.
                const qint64 taken = std::min(reply_left_, static_cast<qint64>(bytes.size()));
                bytes.remove(0, taken);
                reply_left_ -= taken;
                if (reply_left_ == 0) --replies_due_;
                continue;
            }
            reply_head_ += bytes;
            const qsizetype end = reply_head_.indexOf("\r\n\r\n");
            if (end < 0) return;
            bytes = reply_head_.mid(end + 4);
            const QByteArray head = reply_head_.left(end).toLower();
            reply_head_.clear();
            const qsizetype length_at = head.indexOf("\r\ncontent-length:");
            if (length_at >= 0) {
                // 17 is the length of the searched text, line break and colon included. When this
                // is the last header no line break follows, the computed length is negative and
                // mid() takes the rest.
                const qsizetype value_at = length_at + 17;
                reply_left_ = head.mid(value_at, head.indexOf("\r\n", value_at) - value_at).trimmed().toLongLong();
            }
            if (reply_left_ == 0) --replies_due_;
        }
        // A CONNECT to be refused may be waiting in the client socket for this moment.
        if (replies_due_ == 0) advance();
    }

    void answer(const QByteArray& status) {
        answered_ = true;
        client_.write("HTTP/1.1 " + status +
                      "\r\nProxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // The written answer still goes out; the disconnected signal then leads to end().
        client_.disconnectFromHost();
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        upstream_.abort();
        // end() runs inside a signal of the client socket, a member of this object, so deletion
        // must wait for the event loop.
        deleteLater();
    }

    TestProxy& proxy_;
    QTcpSocket client_;
    QTcpSocket upstream_;
    QString authority_;
    QByteArray pending_head_;
    quint64 body_left_ = 0;
    int replies_due_ = 0;    // requests passed on whose answers have not all come back
    QByteArray reply_head_;  // the start of the answer coming back, until its head is whole
    qint64 reply_left_ = 0;  // body bytes of that answer still to come
    bool connect_target_ = false;
    bool tunnel_ = false;
    bool answered_ = false;
    bool ended_ = false;
};

TestProxy::TestProxy(QHash<QString, QString> names) : names_(std::move(names)) { setProxy(QNetworkProxy::NoProxy); }

bool TestProxy::listen_on_loopback() { return listen(QHostAddress::LocalHost, 0); }

QStringList TestProxy::requests() const {
    QMutexLocker lock(&mutex_);
    return requests_;
}

void TestProxy::refuse_with(const QByteArray& status) {
    QMutexLocker lock(&mutex_);
    refusal_ = status;
}

void TestProxy::refuse_tunnels_staying_open() {
    QMutexLocker lock(&mutex_);
    refuses_tunnels_ = true;
}

bool TestProxy::refuses_tunnels() const {
    QMutexLocker lock(&mutex_);
    return refuses_tunnels_;
}

QByteArray TestProxy::refusal() const {
    QMutexLocker lock(&mutex_);
    return refusal_;
}

void TestProxy::note(const QString& request) {
    QMutexLocker lock(&mutex_);
    requests_.append(request);
}

void TestProxy::incomingConnection(qintptr descriptor) { new ProxyLink(*this, descriptor); }

}  // namespace pelmora::test
