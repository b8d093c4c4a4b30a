#include "tests/support/test_proxy/test_proxy.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <optional>
#include <utility>

#include "desktop_overlay/policy/proxy_request.h"

namespace pelmora::test {

// One client connection. Requests are read one by one, so that each is noted; a connection
// carries requests for one host only, as the engine's do.
class ProxyLink : public QObject {
public:
    ProxyLink(TestProxy& proxy, qintptr descriptor) : QObject(&proxy), proxy_(proxy) {
        client_.setProxy(QNetworkProxy::NoProxy);
        upstream_.setProxy(QNetworkProxy::NoProxy);
        connect(&client_, &QTcpSocket::readyRead, this, &ProxyLink::advance);
        connect(&client_, &QTcpSocket::disconnected, this, &ProxyLink::end);
        connect(&upstream_, &QTcpSocket::connected, this, &ProxyLink::advance);
        connect(&upstream_, &QTcpSocket::readyRead, this, [this] {
            if (tunnel_ || !connect_target_) client_.write(upstream_.readAll());
        });
        connect(&upstream_, &QTcpSocket::disconnected, this, [this] {
            if (upstream_.isOpen()) client_.write(upstream_.readAll());
            client_.disconnectFromHost();
        });
        connect(&upstream_, &QTcpSocket::errorOccurred, this, [this] {
            if (upstream_.state() != QAbstractSocket::ConnectedState && !answered_) answer("502 Bad Gateway");
        });
        if (!client_.setSocketDescriptor(descriptor)) deleteLater();
    }

    ~ProxyLink() override {
        client_.disconnect(this);
        upstream_.disconnect(this);
        upstream_.abort();
        client_.abort();
    }

private:
    void advance() {
        while (!ended_) {
            if (tunnel_) {
                upstream_.write(client_.readAll());
                return;
            }
            if (!pending_head_.isEmpty()) {
                if (upstream_.state() != QAbstractSocket::ConnectedState) return;
                answered_ = true;
                if (connect_target_) {
                    client_.write("HTTP/1.1 200 Connection established\r\n\r\n");
                    tunnel_ = true;
                } else {
                    upstream_.write(pending_head_);
                }
                pending_head_.clear();
                continue;
            }
            if (body_left_ > 0) {
                const QByteArray body = client_.read(static_cast<qint64>(body_left_));
                if (body.isEmpty()) return;
                upstream_.write(body);
                body_left_ -= static_cast<quint64>(body.size());
                continue;
            }
            const QByteArray bytes = client_.peek(static_cast<qint64>(MAX_PROXY_HEAD));
            const ProxyHead head =
                parse_proxy_head(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            if (head.state == HeadState::incomplete) return;
            if (head.state == HeadState::malformed) return answer("400 Bad Request");
            const QByteArray raw = client_.read(static_cast<qint64>(head.request.head_size));
            proxy_.note(QString::fromStdString(head.request.method + ' ' + head.request.target));
            if (!proxy_.refusal().isEmpty()) return answer(proxy_.refusal());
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
        if (!authority_.isEmpty()) return authority_ == authority.toLower();
        authority_ = authority.toLower();
        const qsizetype colon = authority_.lastIndexOf(QLatin1Char(':'));
        const QString host = colon < 0 ? authority_ : authority_.left(colon);
        const quint16 port = colon < 0 ? 80 : authority_.mid(colon + 1).toUShort();
        upstream_.connectToHost(proxy_.address_of(host), port);
        return true;
    }

    void answer(const QByteArray& status) {
        answered_ = true;
        client_.write("HTTP/1.1 " + status +
                      "\r\nProxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client_.disconnectFromHost();
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        upstream_.abort();
        deleteLater();
    }

    TestProxy& proxy_;
    QTcpSocket client_;
    QTcpSocket upstream_;
    QString authority_;
    QByteArray pending_head_;
    quint64 body_left_ = 0;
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
