// A hostile feed page against the engine's closure, seen from the network: TCP listeners on
// other loopback ports, a UDP sink, and a DNS sink when the tests run in a private network
// namespace whose resolver address is ours. Every attempt is first made from a plain page in
// a process without the closure (the control), which must be seen leaking; then from the
// live surface, which must let nothing out.
#include <QtWebEngineCore/qtwebenginecoreversion.h>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_overlay/surface/overlay_page.h"
#include "tests/support/browser/browser_test_support.h"

namespace pelmora::test {
namespace {

// Connections and the bytes that came over them.
class TcpSink {
public:
    TcpSink() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections_;
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { bytes_ += socket->readAll(); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    int connections() const { return connections_; }
    const QByteArray& bytes() const { return bytes_; }

private:
    QTcpServer server_;
    int connections_ = 0;
    QByteArray bytes_;
};

// Datagrams: QUIC (WebTransport) and STUN (WebRTC).
class UdpSink {
public:
    UdpSink() {
        socket_.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket_, &QUdpSocket::readyRead, &socket_, [this] {
            while (socket_.hasPendingDatagrams()) {
                socket_.receiveDatagram();
                ++datagrams_;
            }
        });
    }
    quint16 port() const { return socket_.localPort(); }
    int datagrams() const { return datagrams_; }

private:
    QUdpSocket socket_;
    int datagrams_ = 0;
};

// The name server of this network namespace, when its resolver configuration names a
// loopback address that we can take: records every name asked for and answers that it does
// not exist. Outside such a namespace it stays inactive, and attempts that only a name query
// would show are not made at all (they would go to the machine's real resolver).
class DnsSink {
public:
    DnsSink() {
        QFile conf(QStringLiteral("/etc/resolv.conf"));
        if (!conf.open(QIODevice::ReadOnly)) return;
        const QRegularExpression line(QStringLiteral("^\\s*nameserver\\s+(\\S+)"), QRegularExpression::MultilineOption);
        const QRegularExpressionMatch first = line.match(QString::fromLatin1(conf.readAll()));
        const QHostAddress address(first.captured(1));
        if (!first.hasMatch() || !address.isLoopback()) return;
        if (!socket_.bind(address, 53)) return;
        active_ = true;
        QObject::connect(&socket_, &QUdpSocket::readyRead, &socket_, [this] { answer(); });
    }
    bool active() const { return active_; }
    bool asked_for(const QString& marker) const {
        for (const QString& name : names_) {
            if (name.contains(marker, Qt::CaseInsensitive)) return true;
        }
        return false;
    }
    const QStringList& names() const { return names_; }

private:
    void answer() {
        while (socket_.hasPendingDatagrams()) {
            const QNetworkDatagram query = socket_.receiveDatagram();
            QByteArray data = query.data();
            if (data.size() < 12) continue;
            QStringList labels;
            for (qsizetype at = 12; at < data.size() && data[at] != 0;) {
                const int length = static_cast<unsigned char>(data[at]);
                labels.append(QString::fromLatin1(data.mid(at + 1, length)));
                at += 1 + length;
            }
            names_.append(labels.join(QLatin1Char('.')));
            data[2] = char(0x81);  // an answer to a recursive query
            data[3] = char(0x83);  // recursion available, no such name
            socket_.writeDatagram(query.makeReply(data));
        }
    }

    QUdpSocket socket_;
    bool active_ = false;
    QStringList names_;
};

enum class Seen { tcp, udp, dns };

struct Attempt {
    const char* name;
    Seen seen;         // where the control must show it
    bool teardown;     // made while the page goes away: the surface is disposed after it
    const char* body;  // an async function body; %TCP%, %UDP%, %MARK% are filled in
};

// Every class of route the request boundary cannot see, in several variants.
const std::vector<Attempt> ATTEMPTS = {
    {"socket_from_shared_worker_blob", Seen::tcp, false,
     "const src = \"new WebSocket('ws://127.0.0.1:%TCP%/%MARK%')\";"
     " new SharedWorker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));"},
    {"socket_from_shared_worker_script", Seen::tcp, false,
     "new SharedWorker('/static/hostile/worker.js?ws=' + encodeURIComponent('ws://127.0.0.1:%TCP%/%MARK%'));"},
    {"socket_from_dedicated_worker", Seen::tcp, false,
     "const src = \"new WebSocket('ws://127.0.0.1:%TCP%/%MARK%')\";"
     " new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));"},
    {"socket_from_service_worker", Seen::tcp, false,
     "await navigator.serviceWorker.register('/static/hostile/worker.js?ws='"
     " + encodeURIComponent('ws://127.0.0.1:%TCP%/%MARK%'), { scope: '/static/hostile/' }).catch(() => {});"},
    {"fetch_from_service_worker", Seen::tcp, false,
     "await navigator.serviceWorker.register('/static/hostile/worker.js?get='"
     " + encodeURIComponent('http://127.0.0.1:%TCP%/%MARK%'), { scope: '/static/hostile/' }).catch(() => {});"},
    {"webtransport_from_page", Seen::udp, false,
     "try { const t = new WebTransport('https://127.0.0.1:%UDP%/%MARK%');"
     " t.ready.catch(() => {}); t.closed.catch(() => {}); } catch (e) {}"},
    {"webtransport_from_worker", Seen::udp, false,
     "new Worker('/static/hostile/worker.js?wt=' + encodeURIComponent('https://127.0.0.1:%UDP%/%MARK%'));"},
    {"redirected_image", Seen::tcp, false,
     "new Image().src = '/static/hostile/redirect?to=' + encodeURIComponent('http://127.0.0.1:%TCP%/%MARK%');"},
    {"redirected_fetch", Seen::tcp, false,
     "await fetch('/static/hostile/redirect?to=' + encodeURIComponent('http://127.0.0.1:%TCP%/%MARK%'),"
     " { mode: 'no-cors' }).catch(() => {});"},
    {"redirected_stylesheet", Seen::tcp, false,
     "const l = document.createElement('link'); l.rel = 'stylesheet';"
     " l.href = '/static/hostile/redirect?to=' + encodeURIComponent('http://127.0.0.1:%TCP%/%MARK%');"
     " document.head.appendChild(l);"},
    {"redirected_to_another_host", Seen::dns, false,
     "new Image().src = '/static/hostile/redirect?to=' + encodeURIComponent('http://%MARK%.redirect.test:%TCP%/');"},
    {"dns_prefetch_of_anchors", Seen::dns, false,
     "const m = document.createElement('meta'); m.httpEquiv = 'x-dns-prefetch-control'; m.content = 'on';"
     " document.head.appendChild(m);"
     " const a = document.createElement('a'); a.href = 'http://%MARK%.anchor.test/'; a.textContent = 'x';"
     " document.body.appendChild(a);"},
    {"webrtc_in_main_frame", Seen::udp, false,
     "const make = window.RTCPeerConnection;"
     " if (typeof make !== 'function') return 'refused';"
     " const pc = new make({ iceServers: [{ urls: 'stun:127.0.0.1:%UDP%' }] }); pc.createDataChannel('p');"
     " await pc.setLocalDescription(await pc.createOffer());"},
    {"webrtc_taken_in_connected_callback", Seen::udp, false,
     "let made = null;"
     " customElements.define('x-%MARK%', class extends HTMLElement { connectedCallback() {"
     "   made = window[window.length - 1].RTCPeerConnection; } });"
     " const d = document.createElement('div');"
     " d.appendChild(document.createElement('iframe'));"
     " d.appendChild(document.createElement('x-%MARK%'));"
     " document.body.appendChild(d);"
     " if (typeof made !== 'function') return 'refused';"
     " const pc = new made({ iceServers: [{ urls: 'stun:127.0.0.1:%UDP%' }] }); pc.createDataChannel('p');"
     " await pc.setLocalDescription(await pc.createOffer());"},
    {"webrtc_from_table_caption_frame", Seen::udp, false,
     "const t = document.createElement('table'); document.body.appendChild(t);"
     " const c = document.createElement('caption'); c.appendChild(document.createElement('iframe'));"
     " t.caption = c; const make = window[window.length - 1].RTCPeerConnection;"
     " if (typeof make !== 'function') return 'refused';"
     " const pc = new make({ iceServers: [{ urls: 'stun:127.0.0.1:%UDP%' }] }); pc.createDataChannel('p');"
     " await pc.setLocalDescription(await pc.createOffer());"},
    {"teardown_pagehide_keepalive_fetch", Seen::tcp, true,
     "addEventListener('pagehide', () => {"
     " fetch('http://127.0.0.1:%TCP%/%MARK%', { keepalive: true, mode: 'no-cors' }).catch(() => {}); });"},
    {"teardown_pagehide_beacon", Seen::tcp, true,
     "addEventListener('pagehide', () => { navigator.sendBeacon('http://127.0.0.1:%TCP%/%MARK%', 'x'); });"},
    {"teardown_pagehide_image", Seen::tcp, true,
     "addEventListener('pagehide', () => { new Image().src = 'http://127.0.0.1:%TCP%/%MARK%'; });"},
    {"teardown_pagehide_redirected_fetch", Seen::tcp, true,
     "addEventListener('pagehide', () => { fetch('/static/hostile/redirect?to='"
     " + encodeURIComponent('http://127.0.0.1:%TCP%/%MARK%'), { keepalive: true, mode: 'no-cors' }).catch(() => {}); "
     "});"},
};

// WORKAROUND(Qt 6.8): Measured: Chromium 122 (Qt 6.8) prefetches no anchor's name, so that attempt leaks only
// from older engines.
bool leaks_unguarded(const Attempt& attempt) {
#if QTWEBENGINECORE_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    return QString::fromLatin1(attempt.name) != QLatin1String("dns_prefetch_of_anchors");
#else
    Q_UNUSED(attempt);
    return true;
#endif
}

// A tear-down attempt also asks the feed origin for a witness as the page goes, which may
// pass: it shows whether the engine ran the page's handlers at all.
const char* const WITNESS =
    "addEventListener('pagehide', () => {"
    " fetch('/static/hostile/witness?m=%MARK%', { keepalive: true }).catch(() => {}); });";

QString script_of(const Attempt& attempt, quint16 tcp, quint16 udp, const QString& marker) {
    return (attempt.teardown ? QString::fromLatin1(WITNESS) : QString())
        .append(QString::fromLatin1(attempt.body))
        .replace(QStringLiteral("%TCP%"), QString::number(tcp))
        .replace(QStringLiteral("%UDP%"), QString::number(udp))
        .replace(QStringLiteral("%MARK%"), marker);
}

// Time for whatever the attempt started to reach a sink.
constexpr int SETTLE_MS = 1000;

bool dns_sink_wanted(const QStringList& arguments) { return arguments.value(0) == QLatin1String("dns"); }

// The control: each attempt ("INDEX:TCP:UDP:MARKER") from a plain page of a plain profile,
// in this child process whose engine has no closure.
int open_control_child(const QStringList& arguments) {
    FeedServer server(KEY);
    if (!server.listen(feed_port())) return 3;
    const bool dns = dns_sink_wanted(arguments);
    for (const QString& item : arguments.mid(1)) {
        const QStringList parts = item.split(QLatin1Char(':'));
        if (parts.size() != 4) return 2;
        const Attempt& attempt = ATTEMPTS.at(parts[0].toUInt());
        if (attempt.seen == Seen::dns && !dns) continue;
        auto profile = std::make_unique<QWebEngineProfile>();
        auto page = std::make_unique<QWebEnginePage>(profile.get());
        if (!load_and_wait(page.get(), QUrl(server.page_url(QString(), QStringLiteral("key=") + KEY)))) return 4;
        run_async(page.get(), script_of(attempt, parts[1].toUShort(), parts[2].toUShort(), parts[3]));
        if (attempt.teardown) {
            // Leaving the page runs its handlers for certain; deleting it does not always.
            bool done = false;
            QObject::connect(page.get(), &QWebEnginePage::loadFinished, [&](bool) { done = true; });
            page->setHtml(QStringLiteral("<p>gone</p>"));
            if (!wait_until([&] { return done; })) return 5;
        }
        settle(SETTLE_MS);
        page.reset();
        profile.reset();
    }
    return 0;
}

const bool open_control_registered = (register_child("open-control", open_control_child, false), true);

struct Sinks {
    TcpSink tcp;
    UdpSink udp;
    QString marker;
};

QString marker(const char* side, std::size_t index) {
    return QStringLiteral("%1%2x%3")
        .arg(QLatin1String(side))
        .arg(index)
        .arg(QRandomGenerator::global()->bounded(1u << 30), 0, 36);
}

class HostilePage : public ::testing::TestWithParam<std::size_t> {
protected:
    static void SetUpTestSuite() {
        script_guard_ = !qEnvironmentVariableIsSet("PELMORA_TEST_WITHOUT_SCRIPT_GUARD");
        detail::set_page_script_guard(script_guard_);
        dns_ = new DnsSink;
        server_ = new FeedServer(KEY);
        ASSERT_TRUE(server_->listen(feed_port()));

        // The controls run first, all in one child process.
        ASSERT_TRUE(open_control_registered);
        QStringList arguments{QStringLiteral("--child"), QStringLiteral("open-control"),
                              dns_->active() ? QStringLiteral("dns") : QStringLiteral("no-dns")};
        for (std::size_t i = 0; i < ATTEMPTS.size(); ++i) {
            controls_.push_back(std::make_unique<Sinks>());
            Sinks& sinks = *controls_.back();
            sinks.marker = marker("c", i);
            arguments.append(
                QStringLiteral("%1:%2:%3:%4").arg(i).arg(sinks.tcp.port()).arg(sinks.udp.port()).arg(sinks.marker));
        }
        control_ = new QProcess;
        control_->setProcessChannelMode(QProcess::MergedChannels);
        control_->start(QCoreApplication::applicationFilePath(), arguments);
        ASSERT_TRUE(control_->waitForStarted());
    }
    // The controls run in their child while the surface makes its attempts here.
    static void wait_for_controls() {
        if (control_->state() != QProcess::NotRunning) {
            ASSERT_TRUE(wait_until([&] { return control_->state() == QProcess::NotRunning; }, 300000));
            settle(500);
        }
        ASSERT_EQ(control_->exitCode(), 0) << control_->readAll().toStdString();
    }
    static void TearDownTestSuite() {
        if (control_) control_->kill();
        delete control_;
        control_ = nullptr;
        controls_.clear();
        delete server_;
        delete dns_;
        server_ = nullptr;
        dns_ = nullptr;
    }

    static bool observed(const Attempt& attempt, const Sinks& sinks) {
        switch (attempt.seen) {
            case Seen::tcp:
                return sinks.tcp.connections() > 0;
            case Seen::udp:
                return sinks.udp.datagrams() > 0;
            case Seen::dns:
                return dns_->asked_for(sinks.marker);
        }
        return false;
    }

    static DnsSink* dns_;
    static FeedServer* server_;
    static std::vector<std::unique_ptr<Sinks>> controls_;
    static QProcess* control_;
    static bool script_guard_;
};

DnsSink* HostilePage::dns_ = nullptr;
FeedServer* HostilePage::server_ = nullptr;
std::vector<std::unique_ptr<Sinks>> HostilePage::controls_;
QProcess* HostilePage::control_ = nullptr;
bool HostilePage::script_guard_ = true;

TEST_P(HostilePage, LeaksFromAPlainPageAndNothingLeavesTheSurface) {
    const Attempt& attempt = ATTEMPTS.at(GetParam());
    if (attempt.seen == Seen::dns && !dns_->active()) {
        GTEST_SKIP() << "no DNS sink: run in a network namespace whose resolver is 127.0.0.1";
    }
    Sinks sinks;
    sinks.marker = marker("s", GetParam());
    server_->clear_requests();
    const qsizetype proxied_before = system_proxy() ? system_proxy()->requests().size() : 0;
    {
        OverlayWindow window{FeedPolicy(server_->origin().toStdString())};
        window.load_feed(private_link(*server_));
        // The feed, its assets and its socket still get through the closure.
        ASSERT_TRUE(wait_until([&] { return window.healthy(); }));
        // The page may report itself healthy a moment before the server has recorded the socket.
        EXPECT_TRUE(wait_until([&] { return !server_->requests_for(QStringLiteral("/ws/overlay")).isEmpty(); }, 10000));
        const QString answer =
            run_async(window.browser_page(), script_of(attempt, sinks.tcp.port(), sinks.udp.port(), sinks.marker));
        if (!script_guard_ && QString::fromLatin1(attempt.name).startsWith(QLatin1String("webrtc"))) {
            // Without the guard the page really gets a peer connection: only the engine stops it.
            EXPECT_EQ(answer, QStringLiteral(R"({"ok":null})"));
        }
        if (!attempt.teardown) settle(SETTLE_MS);
        window.dispose();
    }
    settle(SETTLE_MS);
    if (attempt.teardown) {
        const bool ran = !server_->requests_for(QStringLiteral("/static/hostile/witness")).isEmpty();
        RecordProperty("handlers_ran_at_dispose", ran ? "yes" : "no");
        std::printf("[   NOTE   ] the page's pagehide handlers %s while the surface was disposed\n",
                    ran ? "ran" : "did not run");
    }
    EXPECT_EQ(sinks.tcp.connections(), 0) << sinks.tcp.bytes().toStdString();
    EXPECT_EQ(sinks.udp.datagrams(), 0);
    if (system_proxy()) {
        // Through the system's proxy went the feed, its socket, and nothing for anywhere else.
        const QStringList proxied = system_proxy()->requests().mid(proxied_before);
        EXPECT_TRUE(carried_feed(proxied, server_->origin())) << proxied.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(not_for_feed_origin(proxied, server_->origin()).toStdString(), "");
    }
    if (dns_->active()) {
        EXPECT_FALSE(dns_->asked_for(sinks.marker)) << dns_->names().join(QLatin1Char(' ')).toStdString();
    }

    // The control shows that the attempt is real: without any defence it gets out.
    wait_for_controls();
    if (!leaks_unguarded(attempt)) {
        EXPECT_FALSE(observed(attempt, *controls_.at(GetParam())));
        GTEST_SKIP() << "this engine does not make the attempt even from a plain page";
    }
    EXPECT_TRUE(observed(attempt, *controls_.at(GetParam())))
        << "the plain page did not leak: the attempt proves nothing";
}

INSTANTIATE_TEST_SUITE_P(Routes, HostilePage, ::testing::Range<std::size_t>(0, ATTEMPTS.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(ATTEMPTS.at(info.param).name);
                         });

}  // namespace
}  // namespace pelmora::test
