#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace pelmora::test {

// One request as it reached the server: what the browser really sent, not what a page asked for.
struct ReceivedRequest {
    QString method;
    QString path;          // as written on the request line, before "?"
    QString query;         // after the first "?", empty when there is none
    bool upgrade = false;  // a WebSocket handshake
};

// Ways the served page or the server can be told to go wrong.
enum class Fault {
    none,
    no_layout_object,          // window.PelmoraOverlayLayout is missing
    layout_refused,            // setLayout returns false
    opaque_body,               // the body paints a background
    opaque_root,               // the document element paints a background
    no_connection_element,     // the element "connection" is missing
    no_state_attribute,        // the element "connection" never carries data-state
    never_answers,             // the page's script thread spins forever shortly after load
    spins_while_loading,       // the page's script thread spins forever before the page has loaded
    layout_never_returns,      // setLayout spins forever: the layout script never answers
    router_keeps_known_query,  // the page's script drops every query pair it does not know, at start
    document_left_open,        // at its load the page reopens its document and never closes it
    goes_back_at_start,        // the page's script goes back in the page's history at once
    returns_to_saved_address,  // the page keeps its address in its storage and cookie; a later page that finds
                               // another one there goes to it 2 s after it has loaded
    fail_loads,                // the page request is dropped without an answer
    hold_responses,            // the page request is never answered
};

// A self-signed certificate and key for 127.0.0.1, made with the openssl command.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
};
TlsIdentity make_self_signed_identity();

// A certificate for the host name `host` and the certificate (PEM) of the authority that signed
// it, made for it alone with the openssl command: a client that trusts that authority trusts this
// server, and nothing else.
struct AuthorityIdentity {
    TlsIdentity identity;
    QByteArray authority;
};
AuthorityIdentity make_authority_identity(const QString& host);

// Data of a running race for every panel, as it stands `seconds` into the session.
QJsonObject sample_session_data(double seconds);

// A loopback port that is free now, for a feed server that can only be started once the
// application exists while the engine must know its origin before; 0 when none is free.
quint16 free_loopback_port();
// "http://127.0.0.1:PORT", the origin of a plain feed server on that port.
std::string loopback_origin(quint16 port);
// A new random key of a private link: 43 characters of the URL-safe base64 alphabet.
QString random_feed_key();

// A local feed service, on 127.0.0.1 unless told otherwise: the sample feed page and its assets
// over HTTP and the overlay socket, all on one port. Serves files copied into the build tree, so that a test
// running as another user never reads the source tree.
class FeedServer : public QObject {
    Q_OBJECT
public:
    explicit FeedServer(QString key, QString root = QString(), QObject* parent = nullptr);
    // Serves over TLS with the given identity.
    FeedServer(QString key, const TlsIdentity& identity, QString root = QString(), QObject* parent = nullptr);
    ~FeedServer() override;

    // Listens on `address`; port 0 picks a free one. False when the port is taken.
    bool listen(quint16 port = 0, const QHostAddress& address = QHostAddress::LocalHost);
    // Stops listening: new connections are refused until it listens again. Open ones go on.
    void close();
    quint16 port() const;  // the port it last listened on, also while closed
    bool listening() const;
    // "http://HOST:PORT" (or https; without the port when it is the scheme's own), HOST
    // 127.0.0.1 unless set.
    QString origin() const;
    // The host name the origin and addresses carry, for a feed reached by a name that only a
    // proxy or the system's host table resolves; the server still listens where listen() says.
    void set_host(const QString& host) { host_ = host; }
    QString page_url(const QString& query = QString(), const QString& fragment = QString()) const;

    void set_fault(Fault fault);
    // The state sent to every socket that presented the right key, now and later.
    void set_state(const QString& state);
    void push_data(const QJsonObject& data);

    QList<ReceivedRequest> requests() const { return requests_; }
    QList<ReceivedRequest> requests_for(const QString& path) const;
    // Forgets the requests and socket keys received so far.
    void clear_requests() {
        requests_.clear();
        socket_keys_.clear();
    }
    QStringList socket_keys() const { return socket_keys_; }  // keys received over the socket
    int open_sockets() const;
    int tls_handshakes_started() const { return tls_started_; }
    int tls_alerts_received() const { return tls_alerts_; }

    static QString default_root();

signals:
    void requestReceived(const pelmora::test::ReceivedRequest& request);
    // A socket's hello was read: whether it carried the key.
    void socketKeyChecked(bool accepted);
    // A client ended a TLS handshake or connection with an alert (such as an unknown authority).
    void tlsAlertReceived(const QString& description);

private:
    void setup();
    void accept_pending();
    void read_from(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const ReceivedRequest& request, const QHash<QByteArray, QByteArray>& headers);
    void send(QTcpSocket* socket, int status, const QByteArray& reason, const QByteArray& type, const QByteArray& body,
              const QByteArray& extra_headers = QByteArray());
    QByteArray page_body() const;
    void socket_connected();
    void socket_message(QWebSocket* socket, const QString& text);

    QString key_;
    QString root_;
    bool tls_ = false;
    QString host_ = QStringLiteral("127.0.0.1");
    quint16 port_ = 0;
    std::unique_ptr<QTcpServer> listener_;
    std::unique_ptr<QWebSocketServer> sockets_;
    QList<QWebSocket*> authenticated_;
    QList<ReceivedRequest> requests_;
    QStringList socket_keys_;
    QString state_ = QStringLiteral("live");
    Fault fault_ = Fault::none;
    int tls_started_ = 0;
    int tls_alerts_ = 0;
};

}  // namespace pelmora::test
