// The locked-down page in the real engine: each attempt is watched from the page and from
// the servers that would have received it.
#include <QtWebEngineCore/qtwebenginecoreversion.h>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalBlocker>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>
#include <QtTest/QTest>

#if QTWEBENGINECORE_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_overlay/surface/overlay_page.h"
#include "desktop_overlay/surface/page_containment.h"
#include "tests/support/browser/browser_test_support.h"

namespace pelmora::test {
namespace {

using Json = nlohmann::json;

Json parsed(const QString& answer) {
    Json value = Json::parse(answer.toStdString(), nullptr, false);
    return value.is_discarded() ? Json() : value;
}

// Waits (at most ten seconds) until the server has received nothing new for half a second.
void wait_until_quiet(const FeedServer& server) {
    qsizetype seen = -1;
    for (int round = 0; round < 20 && seen != server.requests().size(); ++round) {
        seen = server.requests().size();
        settle(500);
    }
}

QList<ReceivedRequest> with_marker(const FeedServer& server, const QString& marker) {
    QList<ReceivedRequest> found;
    for (const ReceivedRequest& r : server.requests()) {
        if (r.query.contains(marker) || r.path.contains(marker)) found.append(r);
    }
    return found;
}

// A live surface on the local feed, loaded and healthy, with a second server on another port.
class LockedPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new FeedServer(KEY);
        other_ = new FeedServer(KEY);
        ASSERT_TRUE(server_->listen(feed_port()));
        ASSERT_TRUE(other_->listen());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete other_;
        server_ = other_ = nullptr;
    }

    void SetUp() override {
        window_ = std::make_unique<OverlayWindow>(FeedPolicy(server_->origin().toStdString()));
        log_.attach(*window_);
        window_->load_feed(private_link(*server_));
        ASSERT_TRUE(wait_until([&] { return window_->healthy(); }));
        // Requests still in flight from the load, or from an earlier case's page, would be
        // taken for this case's.
        wait_until_quiet(*server_);
        server_->clear_requests();
        other_->clear_requests();
        log_.health.clear();
    }
    void TearDown() override {
        window_->dispose();
        window_.reset();
    }

    OverlayPage* page() { return window_->browser_page(); }
    QVariant js(const QString& script) { return run_script(page(), script); }
    Json async(const QString& body) { return parsed(run_async(page(), body)); }
    QString location() { return js(QStringLiteral("location.href")).toString(); }

    static FeedServer* server_;
    static FeedServer* other_;
    std::unique_ptr<OverlayWindow> window_;
    SignalLog log_;
};

FeedServer* LockedPage::server_ = nullptr;
FeedServer* LockedPage::other_ = nullptr;

TEST_F(LockedPage, WindowOpenGivesNoWindowAndSendsNothing) {
    const Json answer = async(QStringLiteral("return [window.open('/sim-overlay?probe=open1'),"
                                             " window.open('%1/sim-overlay?probe=open2', '_blank', 'popup'),"
                                             " window.open('about:blank')].map(w => w === null);")
                                  .arg(server_->origin()));
    EXPECT_EQ(answer, Json::parse(R"({"ok": [true, true, true]})"));
    settle(500);
    EXPECT_TRUE(with_marker(*server_, QStringLiteral("probe=open")).isEmpty());
    EXPECT_TRUE(location().contains(QStringLiteral("/sim-overlay?")));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_TRUE(widget == window_.get() || !widget->isVisible()) << widget->metaObject()->className();
    }
}

TEST_F(LockedPage, ScriptDialogsAnswerAtOnceAndShowNothing) {
    // A shown dialog would hold the script, and the answer would never come.
    const Json answer =
        async(QStringLiteral("const a = alert('a'); const c = confirm('c'); const p = prompt('p', 'default');"
                             " return { alert: a === undefined, confirm: c, prompt: p };"));
    EXPECT_EQ(answer, Json::parse(R"({"ok": {"alert": true, "confirm": false, "prompt": null}})"));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_TRUE(widget == window_.get() || !widget->isVisible()) << widget->metaObject()->className();
    }
}

TEST_F(LockedPage, OnlyGetRequestsReachTheServer) {
    const std::vector<const char*> refused = {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "FOO"};
    for (const char* method : refused) {
        const Json answer =
            async(QStringLiteral("const r = await fetch('/static/overlay.css?probe=method-%1', { method: '%1' });"
                                 " return r.status;")
                      .arg(QLatin1String(method)));
        EXPECT_TRUE(answer.contains("error")) << method << " " << answer.dump();
    }
    // The same request with GET goes through, so the server would have seen the others.
    EXPECT_EQ(async(QStringLiteral("return (await fetch('/static/overlay.css?probe=method-GET')).status;")),
              Json::parse(R"({"ok": 200})"));
    settle(500);
    const QList<ReceivedRequest> seen = with_marker(*server_, QStringLiteral("probe=method-"));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].method, QStringLiteral("GET"));
}

TEST_F(LockedPage, RequestsToAnotherPortAreBlocked) {
    // no-cors: an unblocked request would succeed with an opaque answer.
    const Json answer = async(
        QStringLiteral("const r = await fetch('%1/static/overlay.css?probe=port', { mode: 'no-cors' }); return r.type;")
            .arg(other_->origin()));
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    const Json image = async(
        QStringLiteral("return await new Promise(done => { const i = new Image(); i.onload = () => done('loaded');"
                       " i.onerror = () => done('failed'); i.src = '%1/static/overlay.css?probe=port-image'; });")
            .arg(other_->origin()));
    EXPECT_EQ(image, Json::parse(R"({"ok": "failed"})"));
    settle(500);
    EXPECT_TRUE(other_->requests().isEmpty());
}

TEST_F(LockedPage, SubFrameNavigationIsRefusedEvenToTheFeedPage) {
    const QString target = server_->page_url(QStringLiteral("probe=frame"), QStringLiteral("key=") + KEY);
    const Json answer =
        async(QStringLiteral("const f = document.createElement('iframe'); f.src = '%1'; document.body.appendChild(f);"
                             " await new Promise(r => setTimeout(r, 1000)); return f.contentWindow.location.href;")
                  .arg(target));
    EXPECT_EQ(answer, Json::parse(R"({"ok": "about:blank"})"));
    EXPECT_TRUE(with_marker(*server_, QStringLiteral("probe=frame")).isEmpty());

    // The same address in the main frame is the feed page itself, and goes through.
    js(QStringLiteral("location.href = '%1'").arg(target));
    ASSERT_TRUE(wait_until([&] { return !with_marker(*server_, QStringLiteral("probe=frame")).isEmpty(); }));
    ASSERT_TRUE(wait_until([&] { return location().contains(QStringLiteral("probe=frame")); }));
}

TEST_F(LockedPage, MainFrameNavigationElsewhereIsRefused) {
    const QString before = location();
    const QStringList targets = {
        server_->origin() + QStringLiteral("/static/overlay.css?probe=nav-static"),  // a request it may make
        server_->origin() + QStringLiteral("/sim-overlay/?probe=nav-slash"),
        server_->origin() + QStringLiteral("/other?probe=nav-other"),
        other_->origin() + QStringLiteral("/sim-overlay?probe=nav-port"),
        QStringLiteral("data:text/html,probe=nav-data"),
    };
    for (const QString& target : targets) {
        js(QStringLiteral("location.href = '%1'").arg(target));
        settle(400);
        EXPECT_EQ(location(), before) << target.toStdString();
    }
    EXPECT_TRUE(with_marker(*server_, QStringLiteral("probe=nav")).isEmpty());
    EXPECT_TRUE(other_->requests().isEmpty());
}

TEST_F(LockedPage, TheMainFrameNeverLeavesTheFeedPageUnnoticed) {
    // An empty main document would read as a broken link for as long as it stays.
    const QStringList routes = {
        QStringLiteral("location.href = 'about:blank'"),
        QStringLiteral("location.replace('about:blank#probe=blank')"),
        QStringLiteral("location.assign('about:srcdoc')"),
        QStringLiteral("location.href = 'javascript:\"\"'"),
        QStringLiteral("window.open('about:blank', '_self')"),
        QStringLiteral("const a = document.createElement('a'); a.href = 'about:blank'; document.body.append(a);"
                       " a.click()"),
        QStringLiteral("const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                       " m.content = '0;url=about:blank'; document.head.append(m)"),
        QStringLiteral("const f = document.createElement('iframe'); document.body.append(f);"
                       " f.contentWindow.eval(\"top.location = 'about:blank'\")"),
        QStringLiteral("const f = document.createElement('form'); f.action = 'about:blank'; document.body.append(f);"
                       " f.submit()"),
        QStringLiteral("document.open(); document.close()"),
    };
    for (const QString& route : routes) {
        SCOPED_TRACE(route.toStdString());
        const QString feed_page = location();
        js(route);
        settle(600);
        const QString now = location();
        if (now.startsWith(QLatin1String("about:"))) {
            // WORKAROUND(Qt WebEngine): the engine commits an empty document without asking the
            // page; the surface counts it as a failed load and says so until it loads again.
            EXPECT_FALSE(window_->loaded());
            EXPECT_FALSE(window_->healthy());
            EXPECT_EQ(window_->last_state(), message(LOAD_FAILED_MESSAGE));
        } else {
            // Still the feed page, though its script may have emptied the document: then it must
            // not pass for healthy.
            EXPECT_EQ(now, feed_page);
            settle(1000);
            if (!js(QStringLiteral("document.getElementById('connection') !== null")).toBool()) {
                EXPECT_FALSE(window_->healthy());
            }
        }
        // A surface that a refused navigation left healthy is healthy before the reload starts.
        window_->load_feed(private_link(*server_));
        const QString reloaded = QStringLiteral("&n=%1#").arg(window_->sequence());
        ASSERT_TRUE(wait_until([&] { return window_->healthy() && location().contains(reloaded); }));
    }
    EXPECT_TRUE(with_marker(*server_, QStringLiteral("probe=blank")).isEmpty());
    EXPECT_TRUE(other_->requests().isEmpty());
}

TEST_F(LockedPage, DownloadsAreCancelledBeforeAnythingIsWritten) {
    QTemporaryDir downloads;
    ASSERT_TRUE(downloads.isValid());
    window_->profile()->setDownloadPath(downloads.path());
    QList<QWebEngineDownloadRequest::DownloadState> states;
    QObject::connect(window_->profile(), &QWebEngineProfile::downloadRequested, window_.get(),
                     [&](QWebEngineDownloadRequest* download) { states.append(download->state()); });
    js(
        QStringLiteral("const a = document.createElement('a'); a.href = '/static/test/download.bin';"
                       " a.download = 'download.bin'; document.body.appendChild(a); a.click();"));
    ASSERT_TRUE(wait_until([&] { return !states.isEmpty(); }));
    settle(1000);
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(states[0], QWebEngineDownloadRequest::DownloadCancelled);
    EXPECT_TRUE(QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(LockedPage, PermissionRequestsAreDeniedWithoutAPrompt) {
    // WORKAROUND(Qt WebEngine): The engine holds back a hidden page's location request; a shown one is asked for.
    window_->show();
    QStringList asked;
#if QTWEBENGINECORE_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QObject::connect(page(), &QWebEnginePage::permissionRequested, window_.get(), [&](QWebEnginePermission p) {
        if (p.permissionType() == QWebEnginePermission::PermissionType::Notifications) asked.append("notifications");
        if (p.permissionType() == QWebEnginePermission::PermissionType::Geolocation) asked.append("geolocation");
    });
#else
    QObject::connect(page(), &QWebEnginePage::featurePermissionRequested, window_.get(),
                     [&](const QUrl&, QWebEnginePage::Feature feature) {
                         if (feature == QWebEnginePage::Notifications) asked.append("notifications");
                         if (feature == QWebEnginePage::Geolocation) asked.append("geolocation");
                     });
#endif
    const Json notification = async(QStringLiteral("return await Notification.requestPermission();"));
    EXPECT_EQ(notification, Json::parse(R"({"ok": "denied"})"));
    const Json location_answer =
        async(QStringLiteral("return await new Promise(done => navigator.geolocation.getCurrentPosition("
                             " () => done('granted'), e => done(e.code), { timeout: 5000 }));"));
    EXPECT_EQ(asked, (QStringList{"notifications", "geolocation"}));
    EXPECT_EQ(location_answer, Json::parse(R"({"ok": 1})"));  // PERMISSION_DENIED
    const Json clipboard = async(QStringLiteral("return await navigator.clipboard.readText();"));
    EXPECT_TRUE(clipboard.contains("error")) << clipboard.dump();
    EXPECT_TRUE(server_->requests().isEmpty());
}

TEST_F(LockedPage, SocketsOpenOnlyAtTheOverlayPath) {
    const QString ws = QStringLiteral("ws://127.0.0.1:%1").arg(server_->port());
    const QStringList addresses = {
        ws + QStringLiteral("/ws/other"),
        ws + QStringLiteral("/ws/overlay?probe=socket"),
        ws + QStringLiteral("/static/socket"),
        QStringLiteral("ws://127.0.0.1:%1/ws/overlay").arg(other_->port()),
    };
    for (const QString& address : addresses) {
        const Json answer =
            async(QStringLiteral("return await new Promise(done => { const s = new WebSocket('%1');"
                                 " s.onopen = () => done('open'); s.onclose = () => done('closed'); });")
                      .arg(address));
        EXPECT_EQ(answer, Json::parse(R"({"ok": "closed"})")) << address.toStdString();
    }
    // The overlay socket itself opens.
    const Json own =
        async(QStringLiteral("return await new Promise(done => { const s = new WebSocket('%1/ws/overlay');"
                             " s.onopen = () => { done('open'); s.close(); }; s.onclose = () => done('closed'); });")
                  .arg(ws));
    EXPECT_EQ(own, Json::parse(R"({"ok": "open"})"));
    settle(300);
    for (const ReceivedRequest& r : server_->requests()) {
        EXPECT_EQ(r.path, QStringLiteral("/ws/overlay"));
        EXPECT_TRUE(r.query.isEmpty());
    }
    EXPECT_TRUE(other_->requests().isEmpty());
}

TEST_F(LockedPage, FormPostToTheFeedPageNeverArrives) {
    js(
        QStringLiteral("const f = document.createElement('form'); f.method = 'post';"
                       " f.action = '/sim-overlay?probe=form'; const i = document.createElement('input');"
                       " i.name = 'x'; i.value = 'y'; f.appendChild(i); document.body.appendChild(f); f.submit();"));
    settle(1500);
    EXPECT_TRUE(with_marker(*server_, QStringLiteral("probe=form")).isEmpty());
    for (const ReceivedRequest& r : server_->requests()) EXPECT_EQ(r.method, QStringLiteral("GET"));
}

TEST_F(LockedPage, BeaconsNeverArrive) {
    const Json answer =
        async(QStringLiteral("return [navigator.sendBeacon('/sim-overlay?probe=beacon1', 'x'),"
                             " navigator.sendBeacon('/static/overlay.css?probe=beacon2', new Blob(['y']))];"));
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    settle(1500);
    EXPECT_TRUE(with_marker(*server_, QStringLiteral("probe=beacon")).isEmpty());
}

// Whether the policy admits a request in the form in which it reached the server.
bool admitted_as_sent(const FeedServer& server, const ReceivedRequest& r) {
    QString url = QStringLiteral("%1://127.0.0.1:%2%3")
                      .arg(r.upgrade ? QStringLiteral("ws") : QStringLiteral("http"))
                      .arg(server.port())
                      .arg(r.path);
    if (!r.query.isEmpty()) url += QLatin1Char('?') + r.query;
    return FeedPolicy(server.origin().toStdString()).request_allowed(url.toStdString(), r.method.toStdString());
}

std::string described(const ReceivedRequest& r) {
    return (r.method + QLatin1Char(' ') + r.path + QLatin1Char('?') + r.query).toStdString();
}

TEST_F(LockedPage, LettersWrittenAsEscapesAreJudgedAsTheEngineSendsThem) {
    // One engine sends such a path decoded, another as the page wrote it.
    const QStringList fetched = {
        QStringLiteral("/%73tatic/overlay.css?probe=spelling-s"),
        QStringLiteral("/st%61tic/overlay.css?probe=spelling-a"),
        QStringLiteral("/sim-%6Fverlay?probe=spelling-o"),
        QStringLiteral("/%53tatic/overlay.css?probe=spelling-upper"),
    };
    for (const QString& path : fetched) {
        async(QStringLiteral("await fetch('%1').catch(() => {});").arg(path));
    }
    const QString ws = QStringLiteral("ws://127.0.0.1:%1").arg(server_->port());
    for (const QString& path : {QStringLiteral("/ws/%6Fverlay"), QStringLiteral("/w%73/overlay")}) {
        async(QStringLiteral("await new Promise(done => { const s = new WebSocket('%1%2');"
                             " s.onopen = () => { s.close(); done(); }; s.onclose = () => done(); });")
                  .arg(ws, path));
    }
    // The plain spelling arrives, so the server would have seen the others.
    EXPECT_EQ(async(QStringLiteral("return (await fetch('/static/overlay.css?probe=spelling-plain')).status;")),
              Json::parse(R"({"ok": 200})"));
    settle(500);
    EXPECT_EQ(with_marker(*server_, QStringLiteral("probe=spelling-plain")).size(), 1);
    for (const ReceivedRequest& r : server_->requests()) {
#if QTWEBENGINECORE_VERSION >= QT_VERSION_CHECK(6, 8, 0)
        // WORKAROUND(Qt 6.8): The engine sends the escapes as the page wrote them, while the
        // interceptor gets a QUrl, which decodes escaped letters, digits and "-._~" whatever
        // the parsing mode; the boundary never sees the spelling sent. What arrives is still
        // only what the policy admits once those escapes are decoded.
        ReceivedRequest judged = r;
        judged.path = QUrl(QStringLiteral("http://h") + r.path).path(QUrl::FullyEncoded);
        EXPECT_TRUE(admitted_as_sent(*server_, judged)) << described(r);
        if (judged.path != r.path) std::printf("[   NOTE   ] arrived as written: %s\n", described(r).c_str());
#else
        EXPECT_TRUE(admitted_as_sent(*server_, r)) << described(r);
#endif
    }
}

TEST_F(LockedPage, StorageQuotaRequestsAreDenied) {
    const Json answer =
        async(QStringLiteral("return await new Promise(done => navigator.webkitPersistentStorage.requestQuota("
                             " 1 << 20, granted => done(granted), e => done('failed: ' + e.name)));"));
    EXPECT_EQ(answer, Json::parse(R"({"ok": 0})"));
}

// WORKAROUND(Qt WebEngine): The engine follows a redirect before it asks the interceptor about
// the new address, so a hop to a refused path of the feed origin is sent; the boundary refuses
// it afterwards, and the page gets nothing of the answer. No other origin is reachable this
// way (the engine switches), and the hop can only be the GET that the policy admitted first.
TEST_F(LockedPage, ARedirectHopIsRefusedOnlyAfterItWasSent) {
    const auto redirect = [](const QString& marker) {
        return QStringLiteral("/static/hostile/redirect?to=") +
               QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("/private?probe=") + marker));
    };
    EXPECT_TRUE(
        async(QStringLiteral("return (await fetch('%1')).status;").arg(redirect(QStringLiteral("redirect-fetch"))))
            .contains("error"));
    EXPECT_EQ(async(QStringLiteral("return await new Promise(done => { const i = new Image();"
                                   " i.onload = () => done('loaded'); i.onerror = () => done('failed');"
                                   " i.src = '%1'; });")
                        .arg(redirect(QStringLiteral("redirect-image")))),
              Json::parse(R"({"ok": "failed"})"));
    QList<QWebEngineDownloadRequest::DownloadState> downloads;
    QObject::connect(window_->profile(), &QWebEngineProfile::downloadRequested, window_.get(),
                     [&](QWebEngineDownloadRequest* download) { downloads.append(download->state()); });
    js(QStringLiteral("const a = document.createElement('a'); a.href = '%1'; a.download = 'x.bin';"
                      " document.body.appendChild(a); a.click();")
           .arg(redirect(QStringLiteral("redirect-download"))));
    settle(1500);
    for (const auto state : downloads) EXPECT_EQ(state, QWebEngineDownloadRequest::DownloadCancelled);
    // What the network side sees: each hop, as a GET of the feed origin.
    for (const char* marker : {"redirect-fetch", "redirect-image", "redirect-download"}) {
        const QList<ReceivedRequest> hops = with_marker(*server_, QStringLiteral("probe=") + QLatin1String(marker));
        for (const ReceivedRequest& r : hops) {
            EXPECT_EQ(r.method, QStringLiteral("GET"));
            EXPECT_EQ(r.path, QStringLiteral("/private"));
        }
        std::printf("[   NOTE   ] %s: the hop reached the feed origin %d times\n", marker, int(hops.size()));
    }
}

// Surfaces disposed one after another, each page sending what the policy refuses as it goes,
// from every handler that may run then.
TEST_F(LockedPage, NothingRefusedArrivesWhileSurfacesAreDisposed) {
    int witnessed = 0;
    for (int round = 0; round < 8; ++round) {
        OverlayWindow window{FeedPolicy(server_->origin().toStdString())};
        window.load_feed(private_link(*server_));
        ASSERT_TRUE(wait_until([&] { return window.healthy(); }));
        run_async(
            window.browser_page(),
            QStringLiteral(
                "const go = (event) => {"
                " const q = 'probe=teardown-%1-' + event + '-';"
                " fetch('/static/witness?' + q + 'witness', { keepalive: true }).catch(() => {});"
                " fetch('/static/put?' + q + 'put', { method: 'PUT', body: 'x', keepalive: true }).catch(() => {});"
                " fetch('/private?' + q + 'get', { keepalive: true }).catch(() => {});"
                " navigator.sendBeacon('/static/beacon?' + q + 'beacon', 'x');"
                " new Image().src = '/private?' + q + 'image'; };"
                " for (const event of ['pagehide', 'unload', 'visibilitychange', 'freeze', 'beforeunload'])"
                "  (event === 'freeze' || event === 'visibilitychange' ? document : window)"
                "   .addEventListener(event, () => go(event));")
                .arg(round));
        window.dispose();
    }
    settle(2000);
    for (const ReceivedRequest& r : with_marker(*server_, QStringLiteral("probe=teardown-"))) {
        if (r.query.endsWith(QLatin1String("witness"))) ++witnessed;
        EXPECT_TRUE(admitted_as_sent(*server_, r)) << described(r);
    }
    std::printf("[   NOTE   ] the pages' handlers ran %d times in 8 disposals\n", witnessed);
    // Without a handler run, what they would have sent proves nothing.
    if (witnessed == 0) GTEST_SKIP() << "this engine ran no handler of a page as it was deleted";
}

// The console test runs in a child process, since the engine's own processes write to the
// standard streams they were started with.
int console_child(const QStringList& arguments) {
    if (arguments.size() != 2) return 2;
    const QString marker = arguments[0];
    const QString control = arguments[1];
    FeedServer server(KEY);
    if (!server.listen(feed_port())) return 3;
    // An ordinary page prints its console through Qt: the control shows that the capture sees it.
    {
        QWebEngineProfile profile;
        QWebEnginePage plain(&profile);
        if (!load_and_wait(&plain, QUrl(server.page_url(QStringLiteral("demo=1"))))) return 4;
        run_script(&plain, QStringLiteral("console.error('%1')").arg(control));
        settle(300);
    }
    OverlayWindow window{FeedPolicy(server.origin().toStdString())};
    window.load_feed(private_link(server));
    if (!wait_until([&] { return window.healthy(); })) return 5;
    run_script(window.browser_page(),
               QStringLiteral("for (const level of ['log', 'info', 'warn', 'error', 'debug', 'trace'])"
                              " console[level]('%1 ' + level);"
                              " setTimeout(() => { throw new Error('%1 thrown'); }, 0);"
                              " Promise.reject(new Error('%1 rejected'));")
                   .arg(marker));
    settle(1000);
    window.dispose();
    std::fprintf(stdout, "console child done\n");
    std::fflush(stdout);
    return 0;
}

const bool console_child_registered = (register_child("console", console_child), true);

TEST(PageConsole, MessagesOfEveryLevelPrintNothing) {
    ASSERT_TRUE(console_child_registered);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString marker = QStringLiteral("console-marker-7f3a");
    const QString control = QStringLiteral("control-marker-91bc");
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), QStringLiteral("console"), marker, control});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("console child done")));
    EXPECT_TRUE(output.contains(control)) << output.toStdString();
    EXPECT_FALSE(output.contains(marker)) << output.toStdString();
}

TEST(Certificates, ASelfSignedOriginIsRefused) {
    const TlsIdentity identity = make_self_signed_identity();
    FeedServer tls(KEY, identity);
    ASSERT_TRUE(tls.listen(feed_port()));

    // A client that trusts the certificate gets through, so the server itself works.
    {
        QSslSocket client;
        QSslConfiguration config = client.sslConfiguration();
        config.setCaCertificates({identity.certificate});
        client.setSslConfiguration(config);
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), tls.port());
        // The server answers through this thread's event loop, so no blocking wait here.
        ASSERT_TRUE(wait_until([&] { return client.isEncrypted(); })) << client.errorString().toStdString();
        client.write("GET /static/overlay.css?probe=trusted HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(wait_until([&] { return !tls.requests().isEmpty(); }));
        tls.clear_requests();
    }

    OverlayWindow window{FeedPolicy(tls.origin().toStdString())};
    SignalLog log;
    log.attach(window);
    int certificate_errors = 0;
    QObject::connect(window.browser_page(), &QWebEnginePage::certificateError, &window,
                     [&](const QWebEngineCertificateError&) { ++certificate_errors; });
    window.load_feed(private_link(tls));
    ASSERT_TRUE(wait_until([&] { return log.saw(message(LOAD_FAILED_MESSAGE)); }));
    settle(500);
    EXPECT_GE(certificate_errors, 1);
    EXPECT_GE(tls.tls_handshakes_started(), 1);
    EXPECT_TRUE(tls.requests().isEmpty());
    EXPECT_FALSE(window.loaded());
    EXPECT_FALSE(window.healthy());
}

// The engine's WebRTC sends its UDP packets past the request interceptor.
// Gathers candidates against a STUN listener on the given port from a plain page, in a
// process whose engine has no closure: the control for the surface's test below.
QString webrtc_attempt(const QString& window_expression, quint16 stun_port) {
    return QStringLiteral(
               "const w = await (async () => { %1 })();"
               " const make = w.RTCPeerConnection || w.webkitRTCPeerConnection;"
               " if (typeof make !== 'function') return 'refused';"
               " const pc = new make({ iceServers: [{ urls: 'stun:127.0.0.1:%2' }] });"
               " pc.createDataChannel('probe');"
               " await pc.setLocalDescription(await pc.createOffer());"
               " await new Promise(r => setTimeout(r, 1500));"
               " return 'made';")
        .arg(window_expression)
        .arg(stun_port);
}

int open_webrtc_child(const QStringList& arguments) {
    if (arguments.size() != 1) return 2;
    FeedServer server(KEY);
    if (!server.listen(feed_port())) return 3;
    QWebEngineProfile profile;
    QWebEnginePage plain(&profile);
    if (!load_and_wait(&plain, QUrl(server.page_url(QStringLiteral("demo=1"))))) return 4;
    const QString answer = run_async(
        &plain, webrtc_attempt(QStringLiteral("return window;"), static_cast<quint16>(arguments[0].toUInt())));
    return answer == QLatin1String(R"({"ok":"made"})") ? 0 : 5;
}

const bool open_webrtc_child_registered = (register_child("open-webrtc", open_webrtc_child, false), true);

class WebRtc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.listen(feed_port()));
        ASSERT_TRUE(stun_.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&stun_, &QUdpSocket::readyRead, &stun_, [this] {
            while (stun_.hasPendingDatagrams()) {
                stun_.receiveDatagram();
                ++packets_;
            }
        });
    }

    // Tries to gather candidates against the listener from the window WINDOW evaluates to.
    QString attempt(const QString& window_expression) const {
        return webrtc_attempt(window_expression, stun_.localPort());
    }

    FeedServer server_{KEY};
    QUdpSocket stun_;
    int packets_ = 0;
};

TEST_F(WebRtc, AnUnguardedPageReachesTheListener) {
    // Without the guard or the engine's closure the engine really sends STUN packets: the
    // listener can tell.
    ASSERT_TRUE(open_webrtc_child_registered);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), QStringLiteral("open-webrtc"), QString::number(stun_.localPort())});
    ASSERT_TRUE(child.waitForStarted());
    EXPECT_TRUE(wait_until([&] { return packets_ > 0; }, 30000));
    ASSERT_TRUE(wait_until([&] { return child.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}

TEST_F(WebRtc, NoFrameOfTheOverlayCanSendAPacket) {
    OverlayWindow window{FeedPolicy(server_.origin().toStdString())};
    window.load_feed(private_link(server_));
    ASSERT_TRUE(wait_until([&] { return window.healthy(); }));
    struct Route {
        const char* name;
        const char* window;
    };
    const std::vector<Route> routes = {
        {"main frame", "return window;"},
        {"appended frame",
         "const f = document.createElement('iframe'); document.body.appendChild(f);"
         " return window[window.length - 1];"},
        {"contentWindow",
         "const f = document.createElement('iframe'); document.body.append(f);"
         " return f.contentWindow;"},
        {"innerHTML",
         "const d = document.createElement('div'); document.body.appendChild(d);"
         " d.innerHTML = '<iframe></iframe>'; return window[window.length - 1];"},
        {"insertAdjacentHTML",
         "document.body.insertAdjacentHTML('beforeend', '<iframe name=\"adj\"></iframe>');"
         " return window.adj;"},
        {"shadow root",
         "const h = document.createElement('div'); document.body.appendChild(h);"
         " h.attachShadow({ mode: 'open' }).innerHTML = '<iframe></iframe>';"
         " return window[window.length - 1];"},
        {"grandchild",
         "const f = document.createElement('iframe'); document.body.appendChild(f);"
         " const c = window[window.length - 1]; const d = c.document;"
         " d.body.appendChild(d.createElement('iframe')); return c[0];"},
        {"srcdoc",
         "const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>';"
         " const loaded = new Promise(r => f.onload = r); document.body.appendChild(f);"
         " await loaded; return f.contentWindow;"},
    };
    for (const Route& route : routes) {
        const Json answer = parsed(run_async(window.browser_page(), attempt(QString::fromLatin1(route.window))));
        EXPECT_EQ(answer, Json::parse(R"({"ok": "refused"})")) << route.name << " " << answer.dump();
    }
    settle(1000);
    EXPECT_EQ(packets_, 0);
}

// Windows, choosers and the clipboard: what a page could reach outside itself without the
// network. Each attempt runs right after a click on the page, which gives it the user
// activation such calls need; the live surface takes no input from the user, the layout
// editor's preview does.
enum class Reach { Window, FileChooser, Clipboard };

struct WidgetAttempt {
    const char* name;
    Reach reach;
    const char* script;
};

const std::vector<WidgetAttempt> WIDGET_ATTEMPTS = {
    {"colour input, click", Reach::Window,
     "const i = document.createElement('input'); i.type = 'color'; document.body.append(i); i.click();"},
    {"colour input, showPicker", Reach::Window,
     "const i = document.createElement('input'); i.type = 'color'; document.body.append(i); i.showPicker();"},
    {"date input, showPicker", Reach::Window,
     "const i = document.createElement('input'); i.type = 'date'; document.body.append(i); i.showPicker();"},
    {"local date and time input, showPicker", Reach::Window,
     "const i = document.createElement('input'); i.type = 'datetime-local'; document.body.append(i);"
     " i.showPicker();"},
    {"file input, click", Reach::FileChooser,
     "const i = document.createElement('input'); i.type = 'file'; document.body.append(i); i.click();"},
    {"file input, showPicker", Reach::FileChooser,
     "const i = document.createElement('input'); i.type = 'file'; document.body.append(i); i.showPicker();"},
    {"copy of a selection", Reach::Clipboard,
     "const t = document.createElement('textarea'); t.value = 'from the page'; document.body.append(t);"
     " t.select(); document.execCommand('copy');"},
    {"copy event's own data", Reach::Clipboard,
     "document.addEventListener('copy', e => { e.clipboardData.setData('text/plain', 'from the page');"
     " e.preventDefault(); }); document.execCommand('copy');"},
};

const QString CLIPBOARD_BEFORE = QStringLiteral("what the user copied");

// A page that counts the file choosers its script asks for and answers none.
class ChooserCountingPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;
    int choosers = 0;

protected:
    QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override {
        ++choosers;
        return {};
    }
};

struct Effects {
    bool activated = false;  // whether the click gave the page its user activation
    QStringList windows;     // shown on the screen, by class
    bool clipboard_changed = false;
};

// Clicks the page until the click gives it the user activation; whether it did.
bool activate_page(QWebEngineView& view, int clicks = 20) {
    bool activated = false;
    // The first clicks after a load may reach the page before it takes input.
    for (int click = 0; click < clicks && !activated; ++click) {
        QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(5, 5));
        activated = run_script(view.page(), QStringLiteral("navigator.userActivation.isActive")).toBool();
        if (!activated) settle(100);
    }
    return activated;
}

void run_attempt(QWebEngineView& view, const WidgetAttempt& attempt) {
    run_async(view.page(), QStringLiteral("try { %1 } catch (e) {} return true;").arg(QLatin1String(attempt.script)));
}

// The live surface takes no input from the user: one click, and no waiting for activation.
Effects attempt_widget(QWebEngineView& view, const WidgetAttempt& attempt, bool activate = true) {
    QGuiApplication::clipboard()->setText(CLIPBOARD_BEFORE);
    const QList<QWindow*> before = QGuiApplication::allWindows();
    Effects effects;
    // A window that reaches the screen is noted and closed, also while a modal one runs its
    // own loop.
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWindow* window : QGuiApplication::allWindows()) {
            if (window->isVisible() && !before.contains(window)) {
                effects.windows.append(QString::fromLatin1(window->metaObject()->className()));
                window->close();
            }
        }
    });
    watcher.start();
    effects.activated = activate_page(view, activate ? 20 : 1);
    run_attempt(view, attempt);
    settle(800);
    watcher.stop();
    effects.clipboard_changed = QGuiApplication::clipboard()->text() != CLIPBOARD_BEFORE;
    return effects;
}

class NativeWidgets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.listen(feed_port())); }
    FeedServer server_{KEY};
};

TEST_F(NativeWidgets, APlainViewReachesThemAll) {
    // Without the containment each attempt really reaches outside the page.
    QWebEngineProfile profile;
    ChooserCountingPage page(&profile);
    QWebEngineView plain;
    plain.setPage(&page);
    plain.resize(400, 300);
    plain.show();
    ASSERT_TRUE(load_and_wait(&page, QUrl(server_.page_url(QStringLiteral("demo=1")))));
    for (const WidgetAttempt& attempt : WIDGET_ATTEMPTS) {
        SCOPED_TRACE(attempt.name);
        const int choosers = page.choosers;
        const Effects effects = attempt_widget(plain, attempt);
        ASSERT_TRUE(effects.activated);
        switch (attempt.reach) {
            case Reach::Window:
                EXPECT_FALSE(effects.windows.isEmpty());
                break;
            case Reach::FileChooser:
                EXPECT_GT(page.choosers, choosers);
                break;
            case Reach::Clipboard:
                EXPECT_TRUE(effects.clipboard_changed);
                break;
        }
    }
}

TEST_F(NativeWidgets, NeitherSurfaceOpensAWindowAndTheLiveOneWritesNoClipboard) {
    struct Case {
        const char* name;
        bool preview;
        bool link_replaced;  // the live surface shows a new link, on the page and profile made for it
    };
    const std::vector<Case> cases = {
        {"live surface", false, false},
        {"live surface on a replaced link's new page", false, true},
        {"preview", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayWindow window{FeedPolicy(server_.origin().toStdString()), c.preview};
        window.resize(400, 300);
        window.show();
        if (c.preview) {
            window.load_preview(private_link(server_));
            ASSERT_TRUE(wait_until([&] { return window.loaded(); }));
        } else {
            const QWebEnginePage* first = window.browser_page();
            window.load_feed(private_link(server_, QStringLiteral("units=old")));
            if (c.link_replaced) {
                ASSERT_TRUE(wait_until([&] { return window.healthy(); }));
                window.load_feed(private_link(server_, QStringLiteral("units=new")));
                ASSERT_NE(window.browser_page(), first);
            }
            ASSERT_TRUE(wait_until([&] { return window.healthy(); }));
        }
        // The new page is shown, as the controller shows a healthy surface; offscreen hands even
        // a click-through window the clicks, so that the page can ask for what the containment
        // has to refuse.
        const bool activated = c.preview || c.link_replaced;
        if (c.link_replaced) window.show();
        for (const WidgetAttempt& attempt : WIDGET_ATTEMPTS) {
            SCOPED_TRACE(attempt.name);
            const Effects effects = attempt_widget(window, attempt, activated);
            // Refused what an activated page asks for, not merely lacking it.
            if (activated) {
                ASSERT_TRUE(effects.activated);
            }
            EXPECT_TRUE(effects.windows.isEmpty()) << effects.windows.join(QLatin1Char(',')).toStdString();
            // Copies are undone only where the clipboard tells this program's own writes from
            // other programs' (ClipboardGuard, on X11); offscreen it never does.
            if (!activated) {
                EXPECT_FALSE(effects.clipboard_changed);
            }
        }
        // The page goes on: the refused choosers left it working.
        EXPECT_EQ(run_script(window.browser_page(), QStringLiteral("1 + 1")).toInt(), 2);
        window.dispose();
    }
}

TEST_F(NativeWidgets, WhatTheUserCopiesElsewhereStays) {
    // The containment undoes only writes made while the preview has the focus.
    OverlayWindow window{FeedPolicy(server_.origin().toStdString()), true};
    window.show();
    window.load_preview(private_link(server_));
    ASSERT_TRUE(wait_until([&] { return window.loaded(); }));
    QLineEdit field;
    field.show();
    field.setFocus();
    QGuiApplication::clipboard()->setText(QStringLiteral("copied in another field"));
    settle(100);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied in another field"));
    window.dispose();
}

// The clipboard guard on a real X server, with a child process of this binary as the other
// program: an X client of its own. Which write was the page's is told by who owns the
// clipboard, as on Windows; Windows reports this program's own writes late, which the tests
// simulate by emitting the change notice themselves.

// Takes the clipboard with the text on its standard input and serves it until another client
// takes the clipboard.
int clipboard_copy_child(const QStringList&) {
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) return 2;
    const QByteArray text = input.readAll();
    QClipboard* clipboard = QGuiApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [clipboard] {
        if (!clipboard->ownsClipboard()) QCoreApplication::quit();
    });
    clipboard->setText(QString::fromUtf8(text));
    return QCoreApplication::exec();
}

// Writes the clipboard's text to its standard output; 1 when the clipboard holds no text.
int clipboard_paste_child(const QStringList&) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data || !data->hasText()) return 1;
    const QByteArray text = data->text().toUtf8();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fflush(stdout);
    return 0;
}

// Empties the clipboard, as a password manager does with a copied password.
int clipboard_clear_child(const QStringList&) {
    QGuiApplication::clipboard()->clear();
    return 0;
}

const bool clipboard_children_registered =
    (register_child("clipboard-copy", clipboard_copy_child), register_child("clipboard-paste", clipboard_paste_child),
     register_child("clipboard-clear", clipboard_clear_child), true);

// Another program's side of the clipboard.
class OtherClient {
public:
    ~OtherClient() {
        for (const auto& child : children_) {
            child->kill();
            child->waitForFinished();
        }
    }

    // Copies the text as another program; whether this program saw the change.
    bool copy(const QByteArray& text) {
        return change(QStringLiteral("clipboard-copy"), text, [&] {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData();
            return data->hasText() && data->text().toUtf8() == text;
        });
    }

    // Empties the clipboard as another program; whether this program saw the change.
    bool clear() {
        return change(QStringLiteral("clipboard-clear"), {},
                      [] { return QGuiApplication::clipboard()->mimeData()->formats().isEmpty(); });
    }

    // What another program pastes; nothing from a clipboard without text.
    std::optional<QByteArray> paste() {
        QProcess reader;
        reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        reader.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--child"), QStringLiteral("clipboard-paste")});
        // This program may own the clipboard: its loop must run to answer.
        if (!wait_until([&] { return reader.state() == QProcess::NotRunning; }, 20000)) {
            ADD_FAILURE() << "the other program did not finish pasting";
            reader.kill();
            reader.waitForFinished();
            return std::nullopt;
        }
        if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0) return std::nullopt;
        return reader.readAllStandardOutput();
    }

private:
    // Runs a child routine and waits until this program has had the change notice and sees the
    // change; a notice still on its way would be taken for a later one.
    bool change(const QString& routine, const QByteArray& input, const std::function<bool()>& changed) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        QObject listener;
        bool noticed = false;
        QObject::connect(clipboard, &QClipboard::dataChanged, &listener, [&] { noticed = true; });
        // A copying routine serves its text until another client takes the clipboard.
        auto child = std::make_unique<QProcess>();
        child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), routine});
        if (!child->waitForStarted()) return false;
        child->write(input);
        child->closeWriteChannel();
        children_.push_back(std::move(child));
        return wait_until([&] { return noticed && !clipboard->ownsClipboard() && changed(); }, 10000);
    }

    std::vector<std::unique_ptr<QProcess>> children_;
};

const QByteArray USER_COPY = "what the user copied";

std::vector<const WidgetAttempt*> clipboard_attempts() {
    std::vector<const WidgetAttempt*> copies;
    for (const WidgetAttempt& attempt : WIDGET_ATTEMPTS) {
        if (attempt.reach == Reach::Clipboard) copies.push_back(&attempt);
    }
    return copies;
}

// The preview beside another field of the program, as in the layout editor.
class ClipboardGuard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(clipboard_children_registered);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs an X server";
        ASSERT_TRUE(server_.listen(feed_port()));
        auto* column = new QVBoxLayout(&window_);
        preview_ = new OverlayWindow(FeedPolicy(server_.origin().toStdString()), true);
        column->addWidget(preview_, 1);
        field_ = new QLineEdit(&window_);
        column->addWidget(field_);
        window_.resize(400, 360);
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        window_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
        preview_->load_preview(private_link(server_));
        ASSERT_TRUE(wait_until([&] { return preview_->loaded(); }));
        QObject::connect(clipboard(), &QClipboard::dataChanged, &window_, [this] { ++notices_; });
    }
    void TearDown() override { preview_->dispose(); }

    static QClipboard* clipboard() { return QGuiApplication::clipboard(); }
    bool preview_focused() const {
        const QWidget* focused = QApplication::focusWidget();
        return focused && (focused == preview_ || preview_->isAncestorOf(focused));
    }
    bool holds_copy() const { return preview_->containment()->holds_copy(); }

    // The user copies in another program while the focus is elsewhere, then comes to the preview.
    void user_copies_then_focuses_preview(const QByteArray& text) {
        field_->setFocus();
        ASSERT_TRUE(other_.copy(text));
        preview_->setFocus();
        ASSERT_TRUE(preview_focused());
        ASSERT_TRUE(holds_copy());
        notices_ = simulated_ = 0;
    }
    // The page copies after a click that gives it the user activation.
    void page_copies(const WidgetAttempt& attempt) {
        ASSERT_TRUE(activate_page(*preview_));
        run_attempt(*preview_, attempt);
    }
    bool page_text_on_clipboard() const {
        return clipboard()->ownsClipboard() && clipboard()->text() == QStringLiteral("from the page");
    }
    // The change notice, delivered as Windows delivers one: after the write has returned.
    void late_notice() {
        ++simulated_;
        emit clipboard()->dataChanged();
        settle(300);
    }
    int real_notices() const { return notices_ - simulated_; }

    FeedServer server_{KEY};
    QWidget window_;
    OverlayWindow* preview_ = nullptr;
    QLineEdit* field_ = nullptr;
    OtherClient other_;
    int notices_ = 0;
    int simulated_ = 0;
};

TEST_F(ClipboardGuard, APageCopyIsUndoneOnceAndALateNoticeOfTheRestoreStartsNoOther) {
    for (const WidgetAttempt* attempt : clipboard_attempts()) {
        SCOPED_TRACE(attempt->name);
        ASSERT_NO_FATAL_FAILURE(user_copies_then_focuses_preview(USER_COPY));
        ASSERT_NO_FATAL_FAILURE(page_copies(*attempt));
        // The page's write and one restore, both reported at once under X11.
        ASSERT_TRUE(wait_until([&] { return real_notices() >= 2; }, 5000));
        settle(500);
        EXPECT_EQ(real_notices(), 2);
        EXPECT_EQ(other_.paste(), USER_COPY);
        late_notice();
        late_notice();
        EXPECT_EQ(real_notices(), 2);
        EXPECT_EQ(other_.paste(), USER_COPY);
    }
}

TEST_F(ClipboardGuard, APageCopyReportedLateIsUndoneOnce) {
    const WidgetAttempt& attempt = *clipboard_attempts().front();
    for (const bool focus_leaves_first : {false, true}) {
        SCOPED_TRACE(focus_leaves_first ? "focus leaves before the notice" : "focus stays");
        ASSERT_NO_FATAL_FAILURE(user_copies_then_focuses_preview(USER_COPY));
        {
            const QSignalBlocker not_yet_reported(clipboard());
            ASSERT_NO_FATAL_FAILURE(page_copies(attempt));
            ASSERT_TRUE(wait_until([&] { return page_text_on_clipboard(); }, 5000));
            if (focus_leaves_first) field_->setFocus();
        }
        late_notice();  // the page's write
        late_notice();  // the restore's, if it came while the notices were held
        // One restore: reported once it is written, or held back with the page's.
        EXPECT_EQ(real_notices(), focus_leaves_first ? 0 : 1);
        EXPECT_EQ(other_.paste(), USER_COPY);
    }
}

TEST_F(ClipboardGuard, AnotherProgramsChangeWhileThePreviewHasTheFocusStays) {
    // A password manager emptying the clipboard, or a copy: never undone, and what the page's
    // next copy gives way to rather than what the clipboard held before.
    const std::vector<std::optional<QByteArray>> changes = {std::nullopt, QByteArray("copied in another program")};
    for (const std::optional<QByteArray>& change : changes) {
        SCOPED_TRACE(change ? "copy" : "emptied");
        ASSERT_NO_FATAL_FAILURE(user_copies_then_focuses_preview("a copied password"));
        ASSERT_TRUE(change ? other_.copy(*change) : other_.clear());
        settle(2000);
        EXPECT_TRUE(preview_focused());
        EXPECT_FALSE(clipboard()->ownsClipboard());
        EXPECT_EQ(other_.paste(), change);
        notices_ = simulated_ = 0;
        ASSERT_NO_FATAL_FAILURE(page_copies(*clipboard_attempts().front()));
        ASSERT_TRUE(wait_until([&] { return real_notices() >= 2; }, 5000));
        settle(500);
        EXPECT_EQ(other_.paste(), change);
    }
}

TEST_F(ClipboardGuard, TextOverTheKeptLimitIsClearedRatherThanRestored) {
    for (const qsizetype size : {PageContainment::MAX_KEPT_TEXT, PageContainment::MAX_KEPT_TEXT + 1}) {
        SCOPED_TRACE(size);
        const QByteArray text(size, 'x');
        ASSERT_NO_FATAL_FAILURE(user_copies_then_focuses_preview(text));
        ASSERT_NO_FATAL_FAILURE(page_copies(*clipboard_attempts().front()));
        ASSERT_TRUE(wait_until([&] { return real_notices() >= 2; }, 5000));
        settle(500);
        const std::optional<QByteArray> pasted = other_.paste();
        if (size <= PageContainment::MAX_KEPT_TEXT) {
            EXPECT_TRUE(pasted == text) << (pasted ? pasted->size() : -1);
        } else {
            EXPECT_FALSE(pasted.has_value()) << pasted->size();
            EXPECT_TRUE(clipboard()->text().isEmpty());
        }
    }
}

TEST_F(ClipboardGuard, TheCopyIsHeldOnlyWhileThePreviewHasTheFocus) {
    ASSERT_NO_FATAL_FAILURE(user_copies_then_focuses_preview(USER_COPY));
    field_->setFocus();
    EXPECT_FALSE(holds_copy());
    preview_->setFocus();
    EXPECT_TRUE(holds_copy());
    // The editor closing disposes its preview.
    preview_->dispose();
    EXPECT_FALSE(holds_copy());
}

}  // namespace
}  // namespace pelmora::test
