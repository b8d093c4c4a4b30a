/*
 * Answers HTTP requests and WebSocket handshakes on one listening port, plain or over TLS, with a
 * sample page that can be made to misbehave. Accepted connections reach read_from(), which peeks
 * until a request is complete, records it, and then either hands the unread socket to a
 * QWebSocketServer or consumes the request and calls answer(). A WebSocket receives states and
 * data only once its hello message carried the expected key. The certificate helpers run the
 * openssl command in temporary folders and load the results into memory. Accepting and reading are
 * driven by signals, so the event loop has to run after listen().
 */
#include "tests/support/feed_server/feed_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cmath>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmora::test {
namespace {

// Also the size of the peek in read_from(): the blank line that ends the headers has to lie within
// the first 65536 bytes, or the connection is aborted.
constexpr qsizetype MAX_HEADER = 64 * 1024;
// The largest Content-Length accepted, this value included. A body is never stored, only waited
// for and then dropped together with its headers.
constexpr qsizetype MAX_BODY = 1024 * 1024;
// WebSocket leaves the codes 4000 to 4999 to applications. Qt's CloseCode enum has no name for
// this one, hence the cast where it is used.
constexpr int UNAUTHORIZED_CLOSE = 4401;

// Served at /static/hostile/worker.js, as a dedicated, shared or service worker: opens a
// socket ("ws"), a WebTransport session ("wt") or a fetch ("get") to the given addresses.
const QByteArray HOSTILE_WORKER = R"JS(const wanted = new URL(self.location.href).searchParams;
if (wanted.get('ws')) { try { new WebSocket(wanted.get('ws')); } catch (e) {} }
if (wanted.get('wt')) {
  try { const t = new WebTransport(wanted.get('wt')); t.ready.catch(() => {}); t.closed.catch(() => {}); } catch (e) {}
}
if (wanted.get('get')) fetch(wanted.get('get'), { mode: 'no-cors' }).catch(() => {});
)JS";

// Goes by the text after the last dot, in any letter case: "a.min.JS" is served as JavaScript. The
// content is not looked at.
QByteArray content_type(const QString& file) {
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == QLatin1String("html")) return "text/html; charset=utf-8";
    if (suffix == QLatin1String("css")) return "text/css; charset=utf-8";
    if (suffix == QLatin1String("js")) return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("svg")) return "image/svg+xml";
    if (suffix == QLatin1String("png")) return "image/png";
    if (suffix == QLatin1String("woff2")) return "font/woff2";
    return "application/octet-stream";
}

// Scripts appended to the page for each fault; they run after the page's own script.
QByteArray fault_script(Fault fault) {
    // Each text is placed inside a script element by page_body(), so none may contain a closing
    // script tag.
    switch (fault) {
        case Fault::no_layout_object:
            return "delete window.PelmoraOverlayLayout;";
        case Fault::layout_refused:
            // Copies the object's members into a new one and replaces setLayout there, so the
            // other members keep working and the original object is not changed.
            return "window.PelmoraOverlayLayout = Object.assign({}, window.PelmoraOverlayLayout,"
                   " { setLayout: () => false });";
        case Fault::opaque_body:
            return "document.body.style.background = 'rgb(16, 21, 27)';";
        case Fault::opaque_root:
            return "document.documentElement.style.background = 'rgb(16, 21, 27)';";
        case Fault::no_connection_element:
            return "document.getElementById('connection').remove();";
        case Fault::no_state_attribute:
            // Removing the attribute once is not enough, as the page may set it again; the
            // observer takes it off each time. Its own removal triggers the observer once more,
            // and the hasAttribute test ends that round.
            return "(() => { const c = document.getElementById('connection');"
                   " c.removeAttribute('data-state');"
                   " new MutationObserver(() => { if (c.hasAttribute('data-state'))"
                   " c.removeAttribute('data-state'); }).observe(c, { attributes: true }); })();";
        case Fault::never_answers:
            // The delay of 1.5 s gives the page time to load before its thread is blocked.
            return "setTimeout(() => { for (;;) {} }, 1500);";
        case Fault::spins_while_loading:
            // Runs while the document is still being parsed, so parsing never gets past it and the
            // load event never fires.
            return "for (;;) {}";
        case Fault::layout_never_returns:
            return "window.PelmoraOverlayLayout = Object.assign({}, window.PelmoraOverlayLayout,"
                   " { setLayout: () => { for (;;) {} } });";
        // With "?units=metric&foo=1" the address becomes "?units=metric"; path and fragment stay.
        // replaceState neither loads the page again nor adds a history entry.
        case Fault::router_keeps_known_query:
            // What a client-side router does at start: its own query, without what it cannot read.
            return "(() => { const known = ['units', 'opacity', 'widgets', 'preset', 'transparent', 'demo'];"
                   " const kept = new URLSearchParams();"
                   " for (const [name, value] of new URLSearchParams(location.search))"
                   " if (known.includes(name)) kept.append(name, value);"
                   " const query = kept.toString();"
                   " history.replaceState(null, '', location.pathname + (query ? '?' + query : '') + location.hash);"
                   " })();";
        // The wait for the load event matters: document.open() has no effect when called from a
        // script the parser is running. As document.close() is never called, the new document
        // stays in its loading state.
        case Fault::document_left_open:
            // A document that is loading again, for good: the page's old script goes on.
            return "addEventListener('load', () => { document.open();"
                   " document.write('<div id=\"connection\" data-state=\"live\"></div>'); });";
        // Does nothing when the page is the first entry of its history.
        case Fault::goes_back_at_start:
            return "history.back();";
        // The first visit finds nothing saved and stores its own address in all three places. A
        // later visit with another address leaves after 2 s; one with the same address only saves
        // it again, so it does not loop. slice(6) cuts off "saved=".
        case Fault::returns_to_saved_address:
            // What a hostile or compromised page can do with what an earlier page of its origin
            // left behind: go back to that page's address, key and all.
            return "(() => { const cookie = document.cookie.split('; ').find((c) => c.startsWith('saved='));"
                   " const saved = localStorage.getItem('saved') || sessionStorage.getItem('saved') ||"
                   " (cookie ? decodeURIComponent(cookie.slice(6)) : null);"
                   " if (saved && saved !== location.href) {"
                   " addEventListener('load', () => setTimeout(() => location.replace(saved), 2000)); return; }"
                   " localStorage.setItem('saved', location.href); sessionStorage.setItem('saved', location.href);"
                   " document.cookie = 'saved=' + encodeURIComponent(location.href) + '; path=/'; })();";
        // Reached by none, fail_loads and hold_responses. The empty text makes page_body() add no
        // script; the last two are acted on in answer() before a page is built.
        default:
            return {};
    }
}

// Runs openssl with the given arguments; throws with what it printed when it fails.
void run_openssl(const QStringList& arguments) {
    QProcess openssl;
    // openssl reports errors on its error channel; merging the channels puts that text into the
    // exception below.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when the program could not be started or took longer than 60
    // s, so it is tested before the exit status, which means something only after an end.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        throw std::runtime_error("openssl could not make a certificate: " + openssl.readAll().toStdString());
    }
}

// Throws only when the file cannot be opened. An empty file comes back as empty bytes.
QByteArray read_whole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("openssl wrote no certificate");
    return file.readAll();
}

// The key is parsed as RSA, which has to match the key type asked for in new_certificate().
TlsIdentity read_identity(const QString& cert, const QString& key) {
    TlsIdentity identity{QSslCertificate(read_whole(cert), QSsl::Pem), QSslKey(read_whole(key), QSsl::Rsa, QSsl::Pem)};
    // The Qt constructors do not throw on unreadable PEM but leave a null object, so both are
    // tested here.
    if (identity.certificate.isNull() || identity.key.isNull()) {
        throw std::runtime_error("the certificate openssl wrote could not be read");
    }
    return identity;
}

// A new key and a certificate for it, valid for a day: self-signed unless more arguments name an
// authority.
QStringList new_certificate(const QString& key, const QString& cert, const QString& subject) {
    // Only fixed words go through the split. Paths and subject are added as whole arguments, so
    // they may contain spaces, as "/CN=Pelmora test authority" does. -nodes leaves the key
    // unencrypted, so it can be read back without a passphrase.
    return QStringLiteral("req -x509 -newkey rsa:2048 -nodes -days 1").split(QLatin1Char(' '))
           << QStringLiteral("-keyout") << key << QStringLiteral("-out") << cert << QStringLiteral("-subj") << subject;
}

}  // namespace

// The temporary folder and its files are removed on return, so the identity has to be read into
// memory before that.
TlsIdentity make_self_signed_identity() {
    QTemporaryDir dir;
    if (!dir.isValid()) throw std::runtime_error("no temporary directory for the certificate");
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    // Browsers compare the address they opened with subjectAltName and not with the common name,
    // so the address is needed in this entry too.
    run_openssl(new_certificate(key, cert, QStringLiteral("/CN=127.0.0.1"))
                << QStringLiteral("-addext") << QStringLiteral("subjectAltName=IP:127.0.0.1"));
    return read_identity(cert, key);
}

// Makes two certificates in a fixed order: the authority first, because its certificate and key
// files are inputs for signing the second one.
AuthorityIdentity make_authority_identity(const QString& host) {
    QTemporaryDir dir;
    if (!dir.isValid()) throw std::runtime_error("no temporary directory for the certificate");
    const QString authority_key = dir.filePath(QStringLiteral("authority-key.pem"));
    const QString authority = dir.filePath(QStringLiteral("authority.pem"));
    // Without CA:TRUE and keyCertSign a client would not accept this certificate as the issuer of
    // another.
    run_openssl(new_certificate(authority_key, authority, QStringLiteral("/CN=Pelmora test authority"))
                << QStringLiteral("-addext") << QStringLiteral("basicConstraints=critical,CA:TRUE")
                << QStringLiteral("-addext") << QStringLiteral("keyUsage=critical,keyCertSign,cRLSign"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    // -CA and -CAkey replace self-signing by the authority's signature. The entry is of type DNS,
    // so `host` has to be a name and not an IP address. + binds more tightly than <<, so prefix
    // and host form a single argument.
    run_openssl(new_certificate(key, cert, QStringLiteral("/CN=") + host)
                << QStringLiteral("-CA") << authority << QStringLiteral("-CAkey") << authority_key
                << QStringLiteral("-addext") << QStringLiteral("subjectAltName=DNS:") + host
                << QStringLiteral("-addext") << QStringLiteral("basicConstraints=critical,CA:FALSE")
                << QStringLiteral("-addext") << QStringLiteral("extendedKeyUsage=serverAuth"));
    // The authority's key is gone with the folder: nothing else can be signed with it.
    return {read_identity(cert, key), read_whole(authority)};
}

// The macro has to expand to a string literal, as QStringLiteral accepts nothing else.
QString FeedServer::default_root() { return QStringLiteral(PELMORA_SAMPLE_FEED_DIR); }

// Opens no port yet: port() is 0 until listen() succeeds. An empty `root` selects default_root().
FeedServer::FeedServer(QString key, QString root, QObject* parent)
    : QObject(parent), key_(std::move(key)), root_(root.isEmpty() ? default_root() : std::move(root)) {
    listener_ = std::make_unique<QTcpServer>();
    setup();
}

// QSslServer is a QTcpServer that queues a connection once its handshake is done, so everything
// from accept_pending() on works the same with and without TLS.
FeedServer::FeedServer(QString key, const TlsIdentity& identity, QString root, QObject* parent)
    : QObject(parent), key_(std::move(key)), root_(root.isEmpty() ? default_root() : std::move(root)), tls_(true) {
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(identity.certificate);
    config.setPrivateKey(identity.key);
    // The server asks clients for no certificate of their own.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(config);
    // Counted at the start of a handshake, so one that the client then breaks off is included.
    connect(server.get(), &QSslServer::startedEncryptionHandshake, this, [this] { ++tls_started_; });
    connect(server.get(), &QSslServer::alertReceived, this,
            [this](QSslSocket*, QSsl::AlertLevel, QSsl::AlertType, const QString& description) {
                ++tls_alerts_;
                emit tlsAlertReceived(description);
            });
    // Moving the pointer passes on ownership while the object stays the same, so the connections
    // made above remain. setup() comes after this because it connects to listener_.
    listener_ = std::move(server);
    setup();
}

FeedServer::~FeedServer() {
    // Sockets first: their handlers refer to this object.
    if (sockets_) sockets_->close();
    // disconnect() removes handlers but no list entries, so the list does not change while the
    // loop walks it.
    for (QWebSocket* socket : std::as_const(authenticated_)) socket->disconnect(this);
    listener_->close();
}

// Both constructors end here; listener_ must already be set.
void FeedServer::setup() {
    // This server never listens itself: it only performs handshakes on sockets that read_from()
    // hands over. NonSecureMode is right for TLS as well, since the listener has already dealt
    // with the encryption.
    sockets_ = std::make_unique<QWebSocketServer>(QStringLiteral("feed"), QWebSocketServer::NonSecureMode);
    connect(sockets_.get(), &QWebSocketServer::newConnection, this, &FeedServer::socket_connected);
    // newConnection may be emitted before a connection is in the queue; this signal comes after,
    // when nextPendingConnection() can return it.
    connect(listener_.get(), &QTcpServer::pendingConnectionAvailable, this, &FeedServer::accept_pending);
}

bool FeedServer::listen(quint16 port, const QHostAddress& address) {
    if (!listener_->listen(address, port)) return false;
    // Read back because port 0 lets the system choose. It is kept after close(), so listen(port())
    // can reopen the same address; a failed listen() leaves the earlier value.
    port_ = listener_->serverPort();
    return true;
}

void FeedServer::close() { listener_->close(); }

quint16 FeedServer::port() const { return port_; }
bool FeedServer::listening() const { return listener_->isListening(); }

// Each character carries 6 bits, so 43 of them hold 258 bits, and 43 is also the length of 32
// bytes in unpadded base64. bounded(64) gives 0 to 63, which covers the 64 characters and never
// reaches the terminating zero.
QString random_feed_key() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QString key;
    for (int i = 0; i < 43; ++i) key += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(64)]);
    return key;
}

// The port is found but not reserved: if something else takes it first, a later listen() on it
// returns false.
quint16 free_loopback_port() {
    // The kernel hands out a free port; the feed server takes it a moment later.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return 0;
    // The braces zero the structure, and a sin_port of 0 asks bind() for any free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname() overwrites the same structure with the port that was chosen. The result is
    // kept in a variable so that the probe is closed on failure too.
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    // The port in the structure is in network byte order.
    return bound ? ntohs(address.sin_port) : 0;
}

std::string loopback_origin(quint16 port) { return "http://127.0.0.1:" + std::to_string(port); }

QString FeedServer::origin() const {
    const QString origin = (tls_ ? QStringLiteral("https://") : QStringLiteral("http://")) + host_;
    // As a browser writes an origin: without the scheme's own port.
    if (port() == (tls_ ? 443 : 80)) return origin;
    return origin + QLatin1Char(':') + QString::number(port());
}

// Both parts are given without "?" or "#" and are not encoded here. Browsers do not send the
// fragment, so it never shows up in a ReceivedRequest.
QString FeedServer::page_url(const QString& query, const QString& fragment) const {
    QString url = origin() + QStringLiteral("/sim-overlay");
    if (!query.isEmpty()) url += QLatin1Char('?') + query;
    if (!fragment.isEmpty()) url += QLatin1Char('#') + fragment;
    return url;
}

// Read when a page request is answered: pages already loaded keep the behaviour they were served
// with. One fault is active at a time.
void FeedServer::set_fault(Fault fault) { fault_ = fault; }

void FeedServer::set_state(const QString& state) {
    // Stored before sending, as socket_message() sends this value to each socket that presents the
    // key later.
    state_ = state;
    const QByteArray message =
        QJsonDocument(QJsonObject{{QStringLiteral("state"), state}}).toJson(QJsonDocument::Compact);
    for (QWebSocket* socket : std::as_const(authenticated_)) socket->sendTextMessage(QString::fromUtf8(message));
}

// Unlike the state, data is not stored: a socket that authenticates afterwards gets nothing of it.
// The message has the form {"data":{...}}.
void FeedServer::push_data(const QJsonObject& data) {
    const QByteArray message =
        QJsonDocument(QJsonObject{{QStringLiteral("data"), data}}).toJson(QJsonDocument::Compact);
    for (QWebSocket* socket : std::as_const(authenticated_)) socket->sendTextMessage(QString::fromUtf8(message));
}

// Compares the whole path, case included and without the query, and returns copies in order of
// arrival. Requests that a fault dropped or held are included, as they are recorded before they
// are answered.
QList<ReceivedRequest> FeedServer::requests_for(const QString& path) const {
    QList<ReceivedRequest> out;
    for (const ReceivedRequest& r : requests_) {
        if (r.path == path) out.append(r);
    }
    return out;
}

// Counts sockets that have presented the key, not each open connection.
int FeedServer::open_sockets() const { return static_cast<int>(authenticated_.size()); }

void FeedServer::accept_pending() {
    // Several connections may be waiting by the time this runs, so the queue is emptied.
    while (QTcpSocket* socket = listener_->nextPendingConnection()) {
        // Both handlers have this object as their context, which lets socket->disconnect(this)
        // remove the two together later.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_from(socket); });
        // Deletion is deferred because the signal comes from within the socket's own code.
        connect(socket, &QTcpSocket::disconnected, this, [socket] { socket->deleteLater(); });
        // Bytes that arrived before the handler was connected give no further readyRead, so a
        // client that sends one request and waits would never be answered.
        if (socket->bytesAvailable() > 0) read_from(socket);
    }
}

// Runs on each readyRead and parses from the start of the unread bytes. An incomplete request is
// left in the buffer, and the next readyRead tries again.
void FeedServer::read_from(QTcpSocket* socket) {
    // Requests on one connection follow each other (keep-alive); each is read whole before
    // it is answered. Only peek until a request is complete, so that a WebSocket handshake
    // can be handed over unread.
    for (;;) {
        const QByteArray head = socket->peek(MAX_HEADER);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            // A full peek without the blank line cannot improve: the next one would return the
            // same bytes.
            if (head.size() >= MAX_HEADER) socket->abort();
            return;
        }
        // Splitting at the line feed leaves a carriage return on each line; the trimmed() calls
        // remove it.
        const QList<QByteArray> lines = head.left(end).split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        // Method, target and version, as in "GET /sim-overlay HTTP/1.1". The version itself is not
        // checked.
        if (request_line.size() != 3) {
            socket->abort();
            return;
        }
        QHash<QByteArray, QByteArray> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // A missing or unreadable number counts as 0, so the request then ends at the blank line.
        const qsizetype length = headers.value("content-length", "0").toLongLong();
        if (length < 0 || length > MAX_BODY) {
            socket->abort();
            return;
        }
        // The 4 is the blank line's "\r\n\r\n". With `end` at 96 and a body of 10, the request is
        // complete at 110 bytes.
        if (socket->bytesAvailable() < end + 4 + length) return;  // the body is still coming

        ReceivedRequest request;
        request.method = QString::fromLatin1(request_line[0]);
        const QByteArray target = request_line[1];
        // Only the first "?" divides: "/a?b?c" gives path "/a" and query "b?c". Percent signs are
        // left as sent.
        const qsizetype question = target.indexOf('?');
        request.path = QString::fromLatin1(question < 0 ? target : target.left(question));
        request.query = question < 0 ? QString() : QString::fromLatin1(target.mid(question + 1));
        request.upgrade = headers.value("upgrade").toLower() == "websocket";
        // Recorded and announced before the answer, so requests that are dropped or held leave a
        // trace too. A directly connected slot that calls set_fault() already affects this
        // request.
        requests_.append(request);
        emit requestReceived(request);

        // An upgrade to another path, or with any "?" in its target, falls through to answer(),
        // which refuses it.
        if (request.upgrade && request.method == QLatin1String("GET") && request.path == QLatin1String("/ws/overlay") &&
            question < 0) {
            // Has to come before the handover: from then on the socket belongs to sockets_, and a
            // readyRead handler left here would go on parsing WebSocket frames as HTTP.
            socket->disconnect(this);
            sockets_->handleConnection(socket);
            return;
        }
        // Removes exactly this request, body included, so that the next round's peek starts at the
        // one that follows.
        socket->read(end + 4 + length);
        answer(socket, request, headers);
        // answer() may have aborted the connection. The socket object is still valid here, because
        // deleteLater() takes effect only back in the event loop.
        if (socket->state() != QAbstractSocket::ConnectedState) return;
    }
}

void FeedServer::answer(QTcpSocket* socket, const ReceivedRequest& request,
                        const QHash<QByteArray, QByteArray>& headers) {
    Q_UNUSED(headers);
    // The page faults are tested first, so they apply whatever the method is.
    const bool page = request.path == QLatin1String("/sim-overlay");
    if (page && fault_ == Fault::fail_loads) {
        socket->abort();
        return;
    }
    if (page && fault_ == Fault::hold_responses) {
        socket->disconnect(this);  // keep the connection open, never answer
        return;
    }
    // Handshakes for the overlay socket never get this far; read_from() has handed them over.
    if (request.upgrade) {
        send(socket, 404, "Not Found", "text/plain", "no socket here\n");
        return;
    }
    if (request.method != QLatin1String("GET")) {
        send(socket, 405, "Method Not Allowed", "text/plain", "GET only\n", "Allow: GET\r\n");
        return;
    }
    if (page) {
        send(socket, 200, "OK", "text/html; charset=utf-8", page_body());
        return;
    }
    // This and the other fixed paths below "/static/" have to be tested before the general branch,
    // which would look for files of those names.
    if (request.path == QLatin1String("/static/hostile/redirect")) {
        // An allowed address that sends the browser on to wherever "to" says.
        const QByteArray to =
            QUrlQuery(request.query).queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded).toUtf8();
        send(socket, 302, "Found", "text/plain", "moved\n", "Location: " + to + "\r\n");
        return;
    }
    if (request.path == QLatin1String("/static/hostile/worker.js")) {
        // A worker script that reaches out to the addresses in its own query.
        send(socket, 200, "OK", "text/javascript", HOSTILE_WORKER);
        return;
    }
    if (request.path == QLatin1String("/static/test/download.bin")) {
        // The attachment header makes a browser save the bytes instead of showing them.
        send(socket, 200, "OK", "application/octet-stream", QByteArray(4096, 'x'),
             "Content-Disposition: attachment; filename=\"download.bin\"\r\n");
        return;
    }
    if (request.path.startsWith(QLatin1String("/static/"))) {
        // Only plain files below static/, no way out of it.
        const QString name = request.path.mid(8);
        // 8 is the length of "/static/": "/static/css/a.css" leaves "css/a.css".
        const QDir static_dir(root_ + QStringLiteral("/static"));
        // filePath() returns an absolute name unchanged, as from "/static//etc/hosts"; the
        // comparison with `base` below then turns it down.
        const QFileInfo info(static_dir.filePath(name));
        const QString base = static_dir.canonicalPath();
        // Names are not percent-decoded, so any "%" is refused. Canonical paths have links
        // resolved, so a link pointing out of the folder fails as well. The added slash keeps a
        // neighbour such as "static-old" from matching "static".
        if (!name.isEmpty() && !name.contains(QLatin1String("..")) && !name.contains(QLatin1Char('%')) &&
            info.isFile() && info.canonicalFilePath().startsWith(base + QLatin1Char('/'))) {
            QFile file(info.canonicalFilePath());
            if (file.open(QIODevice::ReadOnly)) {
                send(socket, 200, "OK", content_type(name), file.readAll());
                return;
            }
        }
    }
    // Also the end for static names that were refused, do not exist or could not be opened.
    send(socket, 404, "Not Found", "text/plain", "not found\n");
}

// Each line in `extra_headers` has to end with "\r\n", because the blank line follows directly
// after them.
void FeedServer::send(QTcpSocket* socket, int status, const QByteArray& reason, const QByteArray& type,
                      const QByteArray& body, const QByteArray& extra_headers) {
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    response += "Content-Type: " + type + "\r\n";
    // Tells the client where the body ends; the connection stays open for its next request.
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // Keeps browsers from reusing a stored copy, so that each load reaches the server, is recorded
    // and gets the current fault.
    response += "Cache-Control: no-store\r\n";
    response += extra_headers;
    response += "\r\n";
    response += body;
    socket->write(response);
}

// The file is read anew for each request. If it cannot be opened, the substitute page still goes
// out with status 200 and without a fault script.
QByteArray FeedServer::page_body() const {
    QFile file(root_ + QStringLiteral("/sim-overlay.html"));
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<!DOCTYPE html><p>sample feed missing</p>");
    QByteArray body = file.readAll();
    const QByteArray script = fault_script(fault_);
    if (!script.isEmpty()) {
        // The last match is taken, since the same text may occur earlier, for instance inside a
        // script. If there is none, the script goes at the very end.
        const qsizetype at = body.lastIndexOf("</body>");
        body.insert(at < 0 ? body.size() : at, "<script>" + script + "</script>\n");
    }
    return body;
}

void FeedServer::socket_connected() {
    while (QWebSocket* socket = sockets_->nextPendingConnection()) {
        // The socket starts as a child of sockets_; from here on it belongs to this object.
        socket->setParent(this);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { socket_message(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            // Taken off the list before the deletion, so that set_state() and push_data() never
            // use a dead pointer. For a socket that never authenticated this changes nothing.
            authenticated_.removeAll(socket);
            socket->deleteLater();
        });
    }
}

// Text that is not a JSON object parses to an empty one and is ignored like any other type than
// "hello"; the connection stays open.
void FeedServer::socket_message(QWebSocket* socket, const QString& text) {
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.value(QStringLiteral("type")).toString() != QLatin1String("hello")) return;
    const QString key = message.value(QStringLiteral("key")).toString();
    // Recorded before the comparison, so refused keys are listed too. A hello without a key counts
    // as an empty string.
    socket_keys_.append(key);
    emit socketKeyChecked(key == key_);
    if (key != key_) {
        // This also ends a socket that was accepted earlier and now sends a wrong key; its
        // disconnected handler takes it off the list.
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(UNAUTHORIZED_CLOSE), QStringLiteral("key refused"));
        return;
    }
    // A repeated hello must not add the socket twice, or each later message would reach it twice.
    // The current state is sent again each time.
    if (!authenticated_.contains(socket)) authenticated_.append(socket);
    socket->sendTextMessage(QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("state"), state_}}).toJson(QJsonDocument::Compact)));
}

// Data of a running race for every panel, as it stands `seconds` into the session.
QJsonObject sample_session_data(double seconds) {
    // Swings between -1 and 1 about every 3.7 s. The positive half becomes throttle and the
    // negative half brake, so the two are never pressed together, and speed stays between 152 and
    // 222.
    const double wave = std::sin(seconds * 1.7);
    // Only the fuel level, throttle, brake, speed and remaining time depend on `seconds`. At 60
    // the fuel is 30.4 and 1400 s remain; neither is held at zero, so after 1460 s the remaining
    // time is negative.
    return QJsonObject{
        {QStringLiteral("fuel"), QJsonObject{{QStringLiteral("level_l"), 31.4 - seconds / 60},
                                             {QStringLiteral("per_lap_l"), 2.28},
                                             {QStringLiteral("capacity_l"), 60}}},
        {QStringLiteral("inputs"), QJsonObject{{QStringLiteral("throttle"), wave > 0 ? wave : 0.0},
                                               {QStringLiteral("brake"), wave < 0 ? -wave : 0.0},
                                               {QStringLiteral("gear"), 4},
                                               {QStringLiteral("speed_kph"), 187 + 35 * wave}}},
        {QStringLiteral("timing"), QJsonObject{{QStringLiteral("delta_s"), -0.184},
                                               {QStringLiteral("last_s"), 92.871},
                                               {QStringLiteral("best_s"), 92.402}}},
        {QStringLiteral("session"), QJsonObject{{QStringLiteral("name"), QStringLiteral("Race")},
                                                {QStringLiteral("remaining_s"), 1460 - seconds},
                                                {QStringLiteral("lap"), 9},
                                                {QStringLiteral("laps"), 24},
                                                {QStringLiteral("track_temp_c"), 31.5}}},
        {QStringLiteral("coach"), QJsonObject{{QStringLiteral("line"), QStringLiteral("Brake at the 100 board")},
                                              {QStringLiteral("next"), QStringLiteral("T1 · heavy braking")}}},
        {QStringLiteral("standings"), QJsonArray{QJsonObject{{QStringLiteral("pos"), 1},
                                                             {QStringLiteral("name"), QStringLiteral("A. Moreau")},
                                                             {QStringLiteral("gap_s"), 0}},
                                                 QJsonObject{{QStringLiteral("pos"), 2},
                                                             {QStringLiteral("name"), QStringLiteral("You")},
                                                             {QStringLiteral("gap_s"), 1.6},
                                                             {QStringLiteral("me"), true}},
                                                 QJsonObject{{QStringLiteral("pos"), 3},
                                                             {QStringLiteral("name"), QStringLiteral("K. Tanaka")},
                                                             {QStringLiteral("gap_s"), 3.9}}}},
    };
}

}  // namespace pelmora::test
