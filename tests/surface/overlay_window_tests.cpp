// The overlay surface in the real engine against the local feed: addresses, layout, health,
// stale answers, disposal and a render process that dies.
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <nlohmann/json.hpp>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/widget_layout.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "tests/support/browser/browser_test_support.h"

namespace pelmora::test {
namespace {

using Json = nlohmann::ordered_json;

const Json PLACED = Json::parse(R"({"version": 1, "widgets": {
    "fuel": {"x": 40, "y": 860.5, "scale": 1.25}, "standings": {"x": 1500, "y": 100, "scale": 0.75}}})");

QString feed_state(const char* state) { return message(FEED_STATE_PREFIX) + QString::fromLatin1(state); }

class Surface : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new FeedServer(KEY);
        ASSERT_TRUE(server_->listen(feed_port()));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->listening()) {
            ASSERT_TRUE(server_->listen(feed_port()));
        }
        server_->set_fault(Fault::none);
        server_->set_state(QStringLiteral("live"));
        server_->clear_requests();
    }

    std::unique_ptr<OverlayWindow> make(bool preview = false) {
        auto window = std::make_unique<OverlayWindow>(FeedPolicy(server_->origin().toStdString()), preview);
        log_.attach(*window);
        return window;
    }
    QStringList page_queries() const {
        QStringList queries;
        for (const ReceivedRequest& r : server_->requests_for(QStringLiteral("/sim-overlay"))) queries.append(r.query);
        return queries;
    }
    static Json page_json(OverlayWindow& window, const QString& expression) {
        const QString text =
            run_script(window.browser_page(), QStringLiteral("JSON.stringify(%1)").arg(expression)).toString();
        return Json::parse(text.toStdString(), nullptr, false);
    }
    // The lock-down on the page that the surface has now, whichever page object and profile that
    // is: the profile's set-up, the view's switches, and what the page meets.
    static void expect_locked_down(OverlayWindow& window) {
        OverlayPage* page = window.browser_page();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(window.page(), page);
        QWebEngineProfile* profile = window.profile();
        EXPECT_EQ(page->profile(), profile);
        EXPECT_EQ(profile->parent(), &window);
        EXPECT_TRUE(profile->isOffTheRecord());
        EXPECT_EQ(profile->httpCacheType(), QWebEngineProfile::NoCache);
        EXPECT_EQ(profile->persistentCookiesPolicy(), QWebEngineProfile::NoPersistentCookies);
        EXPECT_EQ(window.boundary()->parent(), profile);
        // One page and one profile: nothing of the earlier ones is left in the surface.
        EXPECT_EQ(window.findChildren<QWebEnginePage*>().size(), 1);
        EXPECT_EQ(window.findChildren<QWebEngineProfile*>().size(), 1);
        for (const auto attribute :
             {QWebEngineSettings::FullScreenSupportEnabled, QWebEngineSettings::JavascriptCanOpenWindows,
              QWebEngineSettings::JavascriptCanAccessClipboard, QWebEngineSettings::LocalContentCanAccessRemoteUrls,
              QWebEngineSettings::LocalContentCanAccessFileUrls, QWebEngineSettings::FocusOnNavigationEnabled,
              QWebEngineSettings::ErrorPageEnabled, QWebEngineSettings::PdfViewerEnabled}) {
            EXPECT_FALSE(page->settings()->testAttribute(attribute)) << attribute;
        }
        QList<QWebEngineDownloadRequest::DownloadState> downloads;
        QObject::connect(profile, &QWebEngineProfile::downloadRequested, &window,
                         [&](QWebEngineDownloadRequest* download) { downloads.append(download->state()); });
        server_->clear_requests();
        EXPECT_EQ(run_script(page, QStringLiteral("[document.fullscreenEnabled, typeof RTCPeerConnection,"
                                                  " window.open('/sim-overlay') === null,"
                                                  " (fetch('/private'), 'sent')].join()"))
                      .toString(),
                  QStringLiteral("false,undefined,true,sent"));
        EXPECT_EQ(run_async(page, QStringLiteral("return await Notification.requestPermission();")),
                  QStringLiteral(R"({"ok":"denied"})"));
        run_script(page, QStringLiteral("const a = document.createElement('a'); a.href = '/static/test/download.bin';"
                                        " a.download = 'download.bin'; document.body.append(a); a.click(); true"));
        EXPECT_TRUE(wait_until([&] { return !downloads.isEmpty(); }));
        EXPECT_EQ(downloads,
                  QList<QWebEngineDownloadRequest::DownloadState>{QWebEngineDownloadRequest::DownloadCancelled});
        settle(300);
        for (const ReceivedRequest& r : server_->requests()) {
            EXPECT_EQ(r.path, QStringLiteral("/static/test/download.bin")) << "refused, yet it arrived";
        }
    }

    static FeedServer* server_;
    SignalLog log_;
};

FeedServer* Surface::server_ = nullptr;

TEST_F(Surface, LiveLoadsCountUpAndTheKeyTravelsOnlyInsideTheSocket) {
    auto window = make();
    const std::string link = private_link(*server_, QStringLiteral("units=metric&opacity="));
    window->load_feed(link);
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    window->load_feed(link);
    ASSERT_TRUE(wait_until([&] { return page_queries().size() == 2 && window->loaded() && window->healthy(); }));

    EXPECT_EQ(page_queries(),
              (QStringList{QStringLiteral("units=metric&opacity=&preset=broadcast&transparent=1&n=1"),
                           QStringLiteral("units=metric&opacity=&preset=broadcast&transparent=1&n=2")}));
    EXPECT_EQ(window->sequence(), 2);
    EXPECT_EQ(window->url_value(), window->policy().normalize(link));
    EXPECT_TRUE(run_script(window->browser_page(), QStringLiteral("location.hash")).toString().endsWith(KEY));
    for (const ReceivedRequest& r : server_->requests()) {
        EXPECT_FALSE(r.query.contains(KEY) || r.path.contains(KEY)) << r.path.toStdString();
    }
    EXPECT_TRUE(server_->socket_keys().contains(KEY));
}

TEST_F(Surface, PreviewAsksForSampleModeWithoutKeyOrLoadNumber) {
    auto preview = make(true);
    preview->load_preview(private_link(*server_, QStringLiteral("units=metric&opacity=")));
    ASSERT_TRUE(wait_until([&] { return log_.layout.contains(true); }));
    EXPECT_EQ(page_queries(), QStringList{QStringLiteral("units=metric&preset=broadcast&transparent=1&demo=1")});
    EXPECT_TRUE(server_->socket_keys().isEmpty());
    EXPECT_TRUE(server_->requests_for(QStringLiteral("/ws/overlay")).isEmpty());
    EXPECT_EQ(preview->sequence(), 0);
    EXPECT_FALSE(preview->url_value().has_value());
    const QString address = run_script(preview->browser_page(), QStringLiteral("location.href")).toString();
    EXPECT_FALSE(address.contains(QLatin1Char('#')));

    // A live surface refuses to preview and loads nothing.
    auto live = make();
    try {
        live->load_preview(private_link(*server_));
        ADD_FAILURE() << "a live surface loaded a preview";
    } catch (const InvalidValueError& error) {
        EXPECT_EQ(std::string(error.what()), PREVIEW_ONLY_ERROR);
    }
    settle(300);
    EXPECT_EQ(page_queries().size(), 1);
}

TEST_F(Surface, RefusedInputLoadsNothing) {
    auto window = make();
    window->load_feed(private_link(*server_), PLACED);
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    const auto url_before = window->url_value();

    Json bad_panels = PLACED;
    bad_panels["widgets"]["fuel"]["scale"] = 1.51;
    try {
        window->load_feed(private_link(*server_), bad_panels);
        ADD_FAILURE() << "an invalid panel layout was loaded";
    } catch (const InvalidValueError& error) {
        EXPECT_EQ(std::string(error.what()), PANEL_LAYOUT_ERROR);
    }
    EXPECT_EQ(window->panels(), PLACED);

    // A refused link keeps the panels just set, and neither counts nor loads.
    try {
        window->load_feed(server_->page_url(QString(), QStringLiteral("key=short")).toStdString(), nullptr);
        ADD_FAILURE() << "a refused link was loaded";
    } catch (const InvalidValueError& error) {
        EXPECT_EQ(std::string(error.what()), LINK_ERROR);
    }
    EXPECT_EQ(window->panels(), widget_layout());
    EXPECT_EQ(window->sequence(), 1);
    EXPECT_EQ(window->url_value(), url_before);
    settle(300);
    EXPECT_EQ(page_queries().size(), 1);
}

// What "Save & lock" does to the live surface: a second load with a new arrangement while the
// first is still under way. The engine reports only one start and one finish for the two.
TEST_F(Surface, ASecondLoadDuringTheFirstEndsOnItsOwnArrangement) {
    struct Case {
        const char* name;
        // waits, once the first load has been asked for, until the second one is due
        std::function<void(int round)> until_second;
    };
    const std::vector<Case> cases = {
        {"40 to 80 ms into the first load", [](int round) { settle(40 + round * 41 / 20 % 41); }},
        {"as the first document opens its socket",
         [](int round) {
             ASSERT_TRUE(wait_until([] { return !server_->requests_for(QStringLiteral("/ws/overlay")).isEmpty(); }));
             settle(round * 3);
         }},
    };
    for (const Case& c : cases) {
        int defaults = 0;
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            server_->clear_requests();
            log_ = SignalLog();
            auto window = make();
            window->load_feed(private_link(*server_));
            c.until_second(round);
            window->load_feed(private_link(*server_), PLACED);
            const bool placed = wait_until(
                [&] {
                    const Json shown =
                        page_json(*window, QStringLiteral("[location.search, window.PelmoraOverlayLayout && "
                                                          "window.PelmoraOverlayLayout.getLayout()]"));
                    return shown.is_array() && shown[0] == "?preset=broadcast&transparent=1&n=2" &&
                           shown[1].is_object() && shown[1]["widgets"]["fuel"] == PLACED["widgets"]["fuel"] &&
                           window->healthy();
                },
                5000);
            if (!placed) {
                ++defaults;
                continue;
            }
            EXPECT_EQ(log_.layout.last(), true);
            ASSERT_TRUE(window->layout_document().has_value());
            EXPECT_EQ(window->layout_document()->rfind("2:", 0), 0u) << *window->layout_document();
        }
        EXPECT_EQ(defaults, 0) << c.name << ": rounds that ended without the second arrangement";
    }
}

TEST_F(Surface, LayoutIsAppliedLiveAndEditablePreviewed) {
    for (const bool preview : {false, true}) {
        SCOPED_TRACE(preview ? "preview" : "live");
        log_ = SignalLog();
        auto window = make(preview);
        if (preview)
            window->load_preview(private_link(*server_), PLACED);
        else
            window->load_feed(private_link(*server_), PLACED);
        ASSERT_TRUE(wait_until([&] { return log_.layout.contains(true); }));
        EXPECT_EQ(log_.layout.first(), false);  // every load starts unapplied

        const Json shown = page_json(*window, QStringLiteral("window.PelmoraOverlayLayout.getLayout()"));
        EXPECT_EQ(shown["widgets"]["fuel"], PLACED["widgets"]["fuel"]);
        EXPECT_EQ(shown["widgets"]["standings"], PLACED["widgets"]["standings"]);
        EXPECT_EQ(page_json(*window, QStringLiteral("document.body.classList.contains('editing')")), Json(preview));
        if (preview) {
            settle(1200);
            EXPECT_FALSE(window->healthy());  // the preview never probes
            EXPECT_FALSE(window->pending());
        } else {
            EXPECT_TRUE(wait_until([&] { return window->healthy(); }));
        }
    }
}

// Drags with the real mouse, through the view's input widget.
void drag(OverlayWindow& window, const QString& selector, QPoint by) {
    const QString script = QStringLiteral(
                               "(() => { const r = document.querySelector(\"%1\").getBoundingClientRect();"
                               " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()")
                               .arg(selector);
    const QVariantList centre = run_script(window.browser_page(), script).toList();
    ASSERT_EQ(centre.size(), 2);
    QWidget* input = window.focusProxy();
    ASSERT_NE(input, nullptr);
    const QPoint from(centre[0].toInt(), centre[1].toInt());
    QTest::mousePress(input, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step) {
        QTest::mouseMove(input, from + by * step / 10);
        settle(20);
    }
    QTest::mouseRelease(input, Qt::LeftButton, {}, from + by);
    settle(200);
}

TEST_F(Surface, PreviewPanelsDragAndScaleOnTheGridLiveOnesStay) {
    auto preview = make(true);
    preview->resize(1280, 720);  // two thirds of the reference frame
    preview->show();
    preview->load_preview(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return log_.layout.contains(true); }));

    const QString layout = QStringLiteral("window.PelmoraOverlayLayout.getLayout()");
    drag(*preview, QStringLiteral("[data-panel=fuel] .panel-label"), QPoint(-203, -98));
    drag(*preview, QStringLiteral("[data-panel=fuel] .panel-resize"), QPoint(40, 0));
    // What the editor would save must pass validation.
    Json saved = widget_layout(page_json(*preview, layout));
    EXPECT_EQ(saved["widgets"]["fuel"], Json::parse(R"({"x": 1340, "y": 700, "scale": 1.25})"));

    // Far past the edges and past the largest scale: still a valid document, panel on screen.
    drag(*preview, QStringLiteral("[data-panel=coach] .panel-resize"), QPoint(900, 0));
    drag(*preview, QStringLiteral("[data-panel=coach] .panel-label"), QPoint(5000, 5000));
    saved = widget_layout(page_json(*preview, layout));
    const Json coach = saved["widgets"]["coach"];
    EXPECT_EQ(coach["scale"], Json(1.5));
    EXPECT_LE(coach["x"].get<double>() + 240 * 1.5, 1920.0);
    EXPECT_GT(coach["x"].get<double>(), 1500.0);

    log_ = SignalLog();
    auto live = make();
    live->resize(1280, 720);
    live->show();
    live->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return log_.layout.contains(true); }));
    const Json before = page_json(*live, layout);
    drag(*live, QStringLiteral("[data-panel=fuel] .panel-label"), QPoint(-203, -98));
    EXPECT_EQ(page_json(*live, layout), before);
}

TEST_F(Surface, LiveGoesOnWhenThePageTakesNoLayout) {
    for (const Fault fault : {Fault::no_layout_object, Fault::layout_refused}) {
        for (const bool places : {true, false}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(fault)) + (places ? " with panels" : " without panels"));
            server_->set_fault(fault);
            log_ = SignalLog();
            auto window = make();
            window->load_feed(private_link(*server_), places ? PLACED : Json());
            ASSERT_TRUE(wait_until([&] { return log_.layout.size() == 2 && window->healthy(); }));
            EXPECT_EQ(log_.layout, (QList<bool>{false, false}));
            const qsizetype not_applied = log_.health.indexOf(message(LAYOUT_NOT_APPLIED_MESSAGE));
            if (places) {
                ASSERT_GE(not_applied, 0);
                // a healthy answer replaces the message
                ASSERT_GT(log_.health.size(), not_applied + 1);
                EXPECT_TRUE(log_.health[not_applied + 1].startsWith(message(FEED_STATE_PREFIX)));
            } else {
                EXPECT_EQ(not_applied, -1);
            }
            // probes go on as usual and keep the shown surface shown
            window->show();
            settle(1000);
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(window->healthy());
            EXPECT_FALSE(log_.saw(message(UNHEALTHY_MESSAGE)));
        }
    }
}

TEST_F(Surface, PreviewReportsALayoutThePageRefused) {
    for (const Fault fault : {Fault::no_layout_object, Fault::layout_refused}) {
        SCOPED_TRACE(static_cast<int>(fault));
        server_->set_fault(fault);
        log_ = SignalLog();
        auto preview = make(true);
        preview->load_preview(private_link(*server_), PLACED);
        ASSERT_TRUE(wait_until([&] { return log_.saw(message(PREVIEW_LAYOUT_FAILED_MESSAGE)); }));
        EXPECT_EQ(log_.layout, (QList<bool>{false, false}));
        EXPECT_FALSE(preview->loaded());
        EXPECT_EQ(preview->last_state(), message(PREVIEW_LAYOUT_FAILED_MESSAGE));
    }
}

TEST_F(Surface, EveryKnownFeedStateIsHealthy) {
    auto window = make();
    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return window->last_state() == feed_state("live"); }));
    for (const char* state : {"ended", "paused", "waiting", "connecting", "disconnected", "live"}) {
        server_->set_state(QString::fromLatin1(state));
        EXPECT_TRUE(wait_until([&] { return window->last_state() == feed_state(state) && window->healthy(); }))
            << state;
    }
    EXPECT_FALSE(log_.saw(message(UNHEALTHY_MESSAGE)));
}

TEST_F(Surface, UnhealthyPagesHideTheLiveSurface) {
    struct Case {
        const char* name;
        Fault fault;
        const char* state;
        bool wrong_key;
    };
    const std::vector<Case> cases = {
        {"state in capitals", Fault::none, "LIVE", false},
        {"state in mixed case", Fault::none, "Live", false},
        {"state unknown", Fault::none, "streaming", false},
        {"no state attribute", Fault::no_state_attribute, "live", false},
        {"no connection element", Fault::no_connection_element, "live", false},
        {"opaque body", Fault::opaque_body, "live", false},
        {"opaque document element", Fault::opaque_root, "live", false},
        {"key refused", Fault::none, "live", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_fault(c.fault);
        server_->set_state(QString::fromLatin1(c.state));
        log_ = SignalLog();
        auto window = make();
        window->show();
        const QString key = c.wrong_key ? QString(KEY).replace(0, 1, QLatin1Char('z')) : KEY;
        window->load_feed(server_->page_url(QString(), QStringLiteral("key=") + key).toStdString());
        ASSERT_TRUE(wait_until([&] { return log_.saw(message(UNHEALTHY_MESSAGE)); }));
        settle(1200);  // later probes keep it unhealthy
        EXPECT_EQ(window->last_state(), message(UNHEALTHY_MESSAGE));
        EXPECT_FALSE(window->healthy());
        EXPECT_FALSE(window->isVisible());
    }
}

// The page refuses these, and its document stays: nothing failed.
TEST_F(Surface, ANavigationThePageRefusesLeavesAHealthySurfaceAsItWas) {
    struct Case {
        const char* name;
        const char* script;
    };
    const std::vector<Case> cases = {
        {"another port", "location.href = 'http://127.0.0.1:1/sim-overlay'"},
        {"another host", "location.href = 'http://localhost:' + location.port + '/sim-overlay'"},
        {"another path of the feed origin", "location.href = '/static/overlay.css'"},
        {"a link to another port",
         "const a = document.createElement('a'); a.href = 'http://127.0.0.1:1/sim-overlay';"
         " document.body.append(a); a.click()"},
        // Qt's default text of this address has a space in its query, which no address may have.
        {"its own feed path with an escaped space", "location.search = 'units=a%20b'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = SignalLog();
        auto window = make();
        window->load_feed(private_link(*server_), PLACED);
        ASSERT_TRUE(wait_until([&] { return window->last_state() == feed_state("live"); }));
        window->show();  // as the controller does while the surface is healthy
        const long long generation = window->generation();
        log_ = SignalLog();

        run_script(window->browser_page(), QString::fromLatin1(c.script) + QStringLiteral("; true"));
        settle(1500);  // three probes
        EXPECT_EQ(run_script(window->browser_page(), QStringLiteral("location.pathname")).toString(),
                  QStringLiteral("/sim-overlay"));
        EXPECT_TRUE(window->healthy());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->loaded());
        EXPECT_EQ(window->generation(), generation);
        EXPECT_TRUE(log_.layout.isEmpty());
        EXPECT_FALSE(log_.health.isEmpty());
        for (const QString& m : log_.health) EXPECT_EQ(m, feed_state("live"));
        EXPECT_EQ(page_json(*window, QStringLiteral("window.PelmoraOverlayLayout.getLayout()"))["widgets"]["fuel"],
                  PLACED["widgets"]["fuel"]);
    }
}

// The feed page is the user's web app: it tidies its own address, routes within it, reloads
// itself or goes to its own feed path. None of that may lose the overlay or its arrangement.
TEST_F(Surface, APageThatChangesItsOwnAddressStaysShownWithItsArrangement) {
    struct Case {
        const char* name;
        Fault fault;
        const char* script;  // run once the surface is healthy
        const char* search;  // location.search afterwards
    };
    const std::vector<Case> cases = {
        {"its query dropped", Fault::none, "history.replaceState(null, '', location.pathname + location.hash)", ""},
        {"a view pushed", Fault::none, "history.pushState(null, '', '?view=standings')", "?view=standings"},
        {"its own feed path with another query", Fault::none, "location.search = 'preset=driver'", "?preset=driver"},
        {"a reload", Fault::none, "location.reload()", "?preset=broadcast&transparent=1&n=1"},
        {"its fragment emptied", Fault::none, "location.hash = ''", "?preset=broadcast&transparent=1&n=1"},
        {"a router that keeps only the query it knows", Fault::router_keeps_known_query, nullptr,
         "?preset=broadcast&transparent=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_fault(c.fault);
        log_ = SignalLog();
        auto window = make();
        window->load_feed(private_link(*server_), PLACED);
        if (!wait_until([&] { return window->healthy(); })) {
            ADD_FAILURE() << "never healthy: " << window->last_state().toStdString();
            continue;
        }
        if (c.script) run_script(window->browser_page(), QString::fromLatin1(c.script) + QStringLiteral("; true"));
        settle(2500);  // longer than a good answer counts
        const auto shown_healthy = [&] {
            const Json shown = page_json(*window, QStringLiteral("[location.search, window.PelmoraOverlayLayout && "
                                                                 "window.PelmoraOverlayLayout.getLayout()]"));
            return window->healthy() && shown.is_array() && shown[0] == c.search && shown[1].is_object() &&
                   shown[1]["widgets"]["fuel"] == PLACED["widgets"]["fuel"] &&
                   shown[1]["widgets"]["standings"] == PLACED["widgets"]["standings"];
        };
        EXPECT_TRUE(wait_until(shown_healthy, 5000)) << window->last_state().toStdString();
        settle(1500);
        EXPECT_TRUE(shown_healthy()) << window->last_state().toStdString();
        EXPECT_EQ(window->last_state(), feed_state("live"));
        EXPECT_EQ(log_.layout.last(), true);
        EXPECT_FALSE(log_.saw(message(LOAD_FAILED_MESSAGE)));
    }
}

// A document that never takes its layout (here: the page reopens its document at its load and
// never closes it, so it never counts as finished) fails as a load after a bounded wait, instead
// of leaving the surface hidden and "connecting" for as long as it lives; then it loads again.
TEST_F(Surface, ALayoutNeverTakenFailsTheLoadAfterABoundedWait) {
    server_->set_fault(Fault::document_left_open);
    auto window = make();
    OverlayWindow::Waits waits;
    waits.layout_ms = 3000;
    window->set_waits(waits);
    QElapsedTimer since_start;
    since_start.start();
    window->load_feed(private_link(*server_), PLACED);
    ASSERT_TRUE(wait_until([&] { return log_.saw(message(LOAD_FAILED_MESSAGE)); }, waits.layout_ms + 15000))
        << log_.health.join(QLatin1Char('|')).toStdString();
    EXPECT_GE(since_start.elapsed(), waits.layout_ms * 9 / 10);
    EXPECT_FALSE(window->loaded());
    EXPECT_FALSE(window->healthy());
    EXPECT_EQ(window->last_state(), message(LOAD_FAILED_MESSAGE));
    EXPECT_EQ(log_.layout, QList<bool>{false});
    EXPECT_FALSE(window->pending());
    EXPECT_EQ(window->sequence(), 1);
    // A page that behaves again is shown after the next load, which comes by itself.
    server_->set_fault(Fault::none);
    EXPECT_TRUE(wait_until([&] { return window->healthy(); })) << window->last_state().toStdString();
    EXPECT_EQ(window->sequence(), 2);
    EXPECT_EQ(log_.layout.last(), true);
}

// Once the newest document has taken its layout, nothing of that wait is left to fail it: not a
// layout sent again afterwards (a retry that was still pending, or a health answer's resend),
// nor an attempt whose render process ended while it waited.
TEST_F(Surface, NothingOfAFinishedLayoutWaitFailsTheSurfaceLater) {
    struct Case {
        const char* name;
        Fault fault;
        std::function<void(OverlayWindow&)> act;  // once the fault's document has loaded
    };
    const std::vector<Case> cases = {
        {"the layout sent again after it was taken", Fault::none, [](OverlayWindow& w) { w.send_layout(); }},
        {"the render process ended during the layout wait", Fault::layout_never_returns,
         [](OverlayWindow& w) {
             ASSERT_EQ(::kill(static_cast<pid_t>(w.browser_page()->renderProcessPid()), SIGKILL), 0);
             ASSERT_TRUE(wait_until([&] { return w.last_state() == message(BROWSER_STOPPED_MESSAGE); }));
             server_->set_fault(Fault::none);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_fault(c.fault);
        log_ = SignalLog();
        auto window = make();
        OverlayWindow::Waits waits;
        waits.layout_ms = 2000;
        window->set_waits(waits);
        window->load_feed(private_link(*server_), PLACED);
        ASSERT_TRUE(wait_until([&] { return window->loaded() && (c.fault != Fault::none || window->healthy()); }));
        c.act(*window);
        ASSERT_TRUE(wait_until([&] { return window->healthy(); })) << window->last_state().toStdString();
        settle(waits.layout_ms + 1000);
        EXPECT_TRUE(window->healthy()) << window->last_state().toStdString();
        EXPECT_FALSE(log_.saw(message(LOAD_FAILED_MESSAGE)));
        EXPECT_LE(log_.health.count(message(BROWSER_STOPPED_MESSAGE)), 1);
    }
}

// A link that the user replaced may have leaked: the page never shows it again, though it goes
// back in its history. Its own history, made after the newest load took its layout, is its own.
TEST_F(Surface, APageNeverGoesBackToAnEarlierLoad) {
    struct Case {
        const char* name;
        Fault fault;         // of the newest load's page
        const char* script;  // run once the newest load is shown
    };
    const std::vector<Case> cases = {
        {"history.back()", Fault::none, "history.back()"},
        {"history.go(-2)", Fault::none, "history.go(-2)"},
        {"history.back() in its first script", Fault::goes_back_at_start, nullptr},
    };
    // Healthy, on a document of the newest load that took its layout.
    const auto shown = [](const OverlayWindow& w) {
        return w.healthy() && w.layout_document() &&
               w.layout_document()->rfind(std::to_string(w.newest_load()) + ":", 0) == 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_fault(Fault::none);
        auto window = make();
        for (const char* earlier : {"units=a", "units=a2"}) {
            window->load_feed(private_link(*server_, QString::fromLatin1(earlier)));
            ASSERT_TRUE(wait_until([&] { return shown(*window); }));
        }
        server_->set_fault(c.fault);
        server_->clear_requests();
        window->load_feed(private_link(*server_, QStringLiteral("units=b")), PLACED);
        ASSERT_TRUE(wait_until([&] { return shown(*window); }));
        if (c.script) run_script(window->browser_page(), QString::fromLatin1(c.script) + QStringLiteral("; true"));
        settle(1500);
        EXPECT_EQ(run_script(window->browser_page(), QStringLiteral("location.search")).toString(),
                  QStringLiteral("?units=b&preset=broadcast&transparent=1&n=3"));
        EXPECT_TRUE(window->healthy());
        // Seen from the server: nothing asked for the earlier links' page again.
        EXPECT_EQ(page_queries(), QStringList{QStringLiteral("units=b&preset=broadcast&transparent=1&n=3")});
    }
    // The page's own entries, after its load took the layout, still take it back and forth.
    server_->set_fault(Fault::none);
    auto window = make();
    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return shown(*window); }));
    run_script(window->browser_page(), QStringLiteral("location.search = 'view=standings'; true"));
    ASSERT_TRUE(wait_until([&] {
        return run_script(window->browser_page(), QStringLiteral("location.search")).toString() ==
               QStringLiteral("?view=standings");
    }));
    run_script(window->browser_page(), QStringLiteral("history.back(); true"));
    EXPECT_TRUE(wait_until([&] {
        return run_script(window->browser_page(), QStringLiteral("location.search")).toString() ==
               QStringLiteral("?preset=broadcast&transparent=1&n=1");
    }));
    EXPECT_TRUE(wait_until([&] { return window->healthy(); }));
}

// A link that the user replaced is never shown again, whatever its pages left behind: a hostile
// or compromised page that kept its address in its storage and a cookie, and goes back there
// from the next link's page, finds nothing of it.
TEST_F(Surface, APageNeverReachesAReplacedLinkThroughWhatItStored) {
    server_->set_fault(Fault::returns_to_saved_address);
    auto window = make();
    window->load_feed(private_link(*server_, QStringLiteral("units=old")), PLACED);
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    ASSERT_TRUE(run_script(window->browser_page(), QStringLiteral("localStorage.getItem('saved')"))
                    .toString()
                    .contains(QStringLiteral("units=old")));
    const QPointer<QWebEngineProfile> replaced_profile = window->profile();
    server_->clear_requests();
    window->load_feed(private_link(*server_, QStringLiteral("units=new")), PLACED);

    const QString shown_search = QStringLiteral("?units=new&preset=broadcast&transparent=1&n=2");
    const auto search = [&] {
        return run_script(window->browser_page(), QStringLiteral("location.search")).toString();
    };
    ASSERT_TRUE(wait_until([&] { return window->healthy() && search() == shown_search; }));
    // Long past the page's 2 s, watched all along.
    bool left = false;
    (void)wait_until(
        [&] {
            left = left || search() != shown_search;
            return false;
        },
        5000);
    EXPECT_FALSE(left) << search().toStdString();
    EXPECT_TRUE(window->healthy()) << window->last_state().toStdString();
    EXPECT_EQ(page_queries().join(QStringLiteral(" | ")).toStdString(), shown_search.mid(1).toStdString());
    expect_locked_down(*window);

    // A user who changes the link again and again leaves nothing behind: each replaced profile
    // is retired, and goes within the retirement's bound.
    QList<QPointer<QWebEngineProfile>> replaced{replaced_profile};
    for (const char* units : {"units=third", "units=fourth", "units=fifth"}) {
        replaced.append(window->profile());
        window->load_feed(private_link(*server_, QString::fromLatin1(units)));
    }
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    EXPECT_EQ(window->findChildren<QWebEnginePage*>().size(), 1);
    EXPECT_EQ(window->findChildren<QWebEngineProfile*>().size(), 1);
    for (const QPointer<QWebEngineProfile>& profile : replaced) {
        EXPECT_TRUE(profile.isNull() || profile->parent() == nullptr);
    }
    EXPECT_TRUE(wait_until(
        [&] { return std::all_of(replaced.begin(), replaced.end(), [](const auto& p) { return p.isNull(); }); }, 40000))
        << "replaced profiles stay";
}

TEST_F(Surface, AnswersOfAnEarlierLoadChangeNothing) {
    auto window = make();
    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return window->last_state() == feed_state("live"); }));
    const QVariant good = run_script(window->browser_page(), HEALTH_SCRIPT, 5000, SURFACE_WORLD);
    ASSERT_TRUE(good.toString().contains(QStringLiteral("\"live\"")));
    const QVariant document = run_script(window->browser_page(), DOCUMENT_SCRIPT, 5000, SURFACE_WORLD);
    const long long earlier = window->generation();

    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return window->generation() > earlier && window->healthy(); }));
    window->health_timer()->stop();
    ASSERT_TRUE(wait_until([&] { return !window->pending(); }));
    window->check_health();  // an outstanding probe of the current load
    ASSERT_TRUE(window->pending());

    const qsizetype signals_before = log_.health.size() + log_.layout.size();
    const double ready_before = window->ready_at();
    const QString state_before = window->last_state();
    window->layout_answered(earlier, {document, QVariant(false), document});
    window->layout_answered(earlier, {document, QVariant(true), document});
    window->health_answered(earlier, QVariant());
    window->health_answered(earlier, good);
    EXPECT_EQ(log_.health.size() + log_.layout.size(), signals_before);
    EXPECT_TRUE(window->pending());
    EXPECT_TRUE(window->loaded());
    EXPECT_EQ(window->ready_at(), ready_before);
    EXPECT_EQ(window->last_state(), state_before);

    // The same bad answer under the current generation does count.
    window->health_answered(window->generation(), QVariant());
    EXPECT_EQ(window->last_state(), message(UNHEALTHY_MESSAGE));
    EXPECT_FALSE(window->pending());
}

TEST_F(Surface, AProbeOutstandingAtAFailureCanHealIt) {
    auto window = make();
    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return window->last_state() == feed_state("live"); }));
    window->health_timer()->stop();  // only the outstanding probe can answer now
    ASSERT_TRUE(wait_until([&] { return !window->pending(); }));
    window->check_health();
    window->fail(QStringLiteral("Overlay hidden by the controller"));
    EXPECT_FALSE(window->healthy());
    EXPECT_FALSE(window->pending());
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    EXPECT_EQ(window->last_state(), feed_state("live"));
}

TEST_F(Surface, HealthyForLessThanTwoSecondsAfterAGoodAnswer) {
    double now = 1000.0;
    auto window = make();
    EXPECT_FALSE(window->healthy());  // nothing loaded
    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    window->health_timer()->stop();
    ASSERT_TRUE(wait_until([&] { return !window->pending(); }));
    const QVariant good = run_script(window->browser_page(), HEALTH_SCRIPT, 5000, SURFACE_WORLD);
    window->set_clock([&now] { return now; });

    window->health_answered(window->generation(), good);
    EXPECT_EQ(window->ready_at(), 1000.0);
    now = 1001.9;
    EXPECT_TRUE(window->healthy());
    now = 1002.0;
    EXPECT_FALSE(window->healthy());

    now = 1000.0;
    window->health_answered(window->generation(), good);
    window->fail(QStringLiteral("hidden"));
    EXPECT_FALSE(window->healthy());
    window->health_answered(window->generation(), good);
    EXPECT_TRUE(window->healthy());
    window->dispose();
    EXPECT_FALSE(window->healthy());

    auto preview = make(true);
    preview->load_preview(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return log_.layout.contains(true) && preview->loaded(); }));
    settle(700);
    EXPECT_FALSE(preview->healthy());
}

TEST_F(Surface, DisposeReleasesOnceAndSilencesEverything) {
    auto window = make();
    window->show();
    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    window->health_timer()->stop();
    ASSERT_TRUE(wait_until([&] { return !window->pending(); }));
    window->check_health();  // its answer must be dropped
    const long long generation = window->generation();
    const qsizetype signals_before = log_.health.size() + log_.layout.size();

    window->dispose();
    EXPECT_TRUE(window->disposed());
    EXPECT_EQ(window->generation(), generation + 1);
    EXPECT_EQ(window->browser_page(), nullptr);
    EXPECT_EQ(window->profile(), nullptr);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->health_timer()->isActive());

    window->dispose();
    EXPECT_EQ(window->generation(), generation + 1);
    window->check_health();
    window->load_feed(private_link(*server_));  // no page left to load into
    server_->clear_requests();
    settle(1000);
    EXPECT_EQ(log_.health.size() + log_.layout.size(), signals_before);
    EXPECT_FALSE(window->healthy());
    EXPECT_TRUE(server_->requests().isEmpty());
    // It stays hidden, and no page appears behind its back.
    window->show();
    window->resize(640, 360);
    settle(200);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->findChildren<QWebEnginePage*>().isEmpty());
    window.reset();
}

bool process_gone(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; }

// What the live surface does by itself after a fault, with no call from outside: it says what
// failed, stays hidden, loads again and is shown once the fault is gone.
TEST_F(Surface, ComesBackByItselfAfterAFault) {
    struct Case {
        const char* name;
        std::function<void()> fault;  // set before the load
        std::string_view message;     // what the surface says
        bool fresh_process;           // comes back on a new render process
        int load_ms = LOAD_WAIT_MS;   // how long a load may take
    };
    const std::vector<Case> cases = {
        {"the feed refuses connections", [] { server_->close(); }, LOAD_FAILED_MESSAGE, false},
        {"the feed drops the page request", [] { server_->set_fault(Fault::fail_loads); }, LOAD_FAILED_MESSAGE, false},
        {"the feed takes the request and never answers", [] { server_->set_fault(Fault::hold_responses); },
         LOAD_FAILED_MESSAGE, false, 4000},
        {"the page's script spins for ever while it loads", [] { server_->set_fault(Fault::spins_while_loading); },
         LOAD_FAILED_MESSAGE, true, 4000},
        {"the page's script spins for ever once shown", [] { server_->set_fault(Fault::never_answers); },
         BROWSER_STOPPED_MESSAGE, true},
        {"the page's script spins for ever in setLayout", [] { server_->set_fault(Fault::layout_never_returns); },
         BROWSER_STOPPED_MESSAGE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = SignalLog();
        auto window = make();
        OverlayWindow::Waits waits;
        waits.load_ms = c.load_ms;
        window->set_waits(waits);
        QList<qint64> processes;  // the page's render processes, as its documents commit and load
        const auto note_process = [&] {
            const qint64 pid = window->browser_page()->renderProcessPid();
            if (pid > 0 && (processes.isEmpty() || processes.last() != pid)) processes.append(pid);
        };
        QObject::connect(window->browser_page(), &QWebEnginePage::urlChanged, window.get(), note_process);
        QObject::connect(window->browser_page(), &QWebEnginePage::loadFinished, window.get(), note_process);
        window->show();  // as the controller would, once healthy; a failure hides it
        const std::string link = private_link(*server_);
        c.fault();
        QElapsedTimer clock;
        clock.start();
        window->load_feed(link);
        ASSERT_TRUE(wait_until([&] { return log_.saw(message(c.message)); }, c.load_ms + 10000))
            << log_.health.join(QLatin1Char('|')).toStdString();
        const qint64 failed_after = clock.elapsed();
        EXPECT_FALSE(window->healthy());
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(window->last_state(), message(c.message));
        if (c.load_ms != LOAD_WAIT_MS) {
            EXPECT_GE(failed_after, c.load_ms * 9 / 10);  // the load had its time
        }
        const qsizetype stopped_at = processes.size();

        settle(300);  // a retry may fail as well while the fault lasts
        server_->set_fault(Fault::none);
        if (!server_->listening()) {
            ASSERT_TRUE(server_->listen(feed_port()));
        }
        EXPECT_TRUE(wait_until([&] { return window->healthy() && window->last_state() == feed_state("live"); }, 30000))
            << window->last_state().toStdString();
        EXPECT_GE(window->sequence(), 2);
        if (c.fresh_process) {
            ASSERT_GT(stopped_at, 0);
            const qint64 stuck = processes[stopped_at - 1];
            EXPECT_NE(window->browser_page()->renderProcessPid(), stuck);
            EXPECT_TRUE(wait_until([&] { return process_gone(stuck); }, 5000)) << "the stuck render process lives on";
            // The same locked-down page on its new process: its settings, its guard script,
            // its refusal of new windows and its request boundary.
            server_->clear_requests();
            EXPECT_EQ(run_script(window->browser_page(),
                                 QStringLiteral("[document.fullscreenEnabled, typeof RTCPeerConnection,"
                                                " window.open('/sim-overlay') === null,"
                                                " (fetch('/private'), 'sent')].join()"))
                          .toString(),
                      QStringLiteral("false,undefined,true,sent"));
            settle(300);
            EXPECT_TRUE(server_->requests().isEmpty());
        }
    }
}

// A page stopped with its render process comes back on a new page object: the feed server sees
// the surface's own loads and nothing else, in their order. Neither the stopped document is
// asked for again nor, when the user has put in another link meanwhile, the replaced one.
TEST_F(Surface, AStoppedPageComesBackWithOnlyTheSurfacesOwnLoads) {
    struct Case {
        const char* name;
        Fault fault;
        std::string_view message;
        bool link_replaced;  // the user puts in another link once the page has been stopped
    };
    const std::vector<Case> cases = {
        {"hung while it loaded, loaded again by itself", Fault::spins_while_loading, LOAD_FAILED_MESSAGE, false},
        {"hung while it loaded, its link replaced", Fault::spins_while_loading, LOAD_FAILED_MESSAGE, true},
        {"stopped answering, loaded again by itself", Fault::never_answers, BROWSER_STOPPED_MESSAGE, false},
        {"stopped answering, its link replaced", Fault::never_answers, BROWSER_STOPPED_MESSAGE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_fault(c.fault);
        server_->clear_requests();
        log_ = SignalLog();
        auto window = make();
        OverlayWindow::Waits waits;
        waits.load_ms = 4000;
        window->set_waits(waits);
        window->load_feed(private_link(*server_, QStringLiteral("units=old")));
        ASSERT_TRUE(wait_until([&] { return log_.saw(message(c.message)); }, 30000))
            << log_.health.join(QLatin1Char('|')).toStdString();
        server_->set_fault(Fault::none);
        const QString units = c.link_replaced ? QStringLiteral("new") : QStringLiteral("old");
        if (c.link_replaced) window->load_feed(private_link(*server_, QStringLiteral("units=new")));
        ASSERT_TRUE(wait_until([&] { return window->healthy(); }, 30000)) << window->last_state().toStdString();
        settle(1000);
        EXPECT_EQ(page_queries().join(QStringLiteral(" | ")).toStdString(),
                  QStringLiteral("units=old&preset=broadcast&transparent=1&n=1 | "
                                 "units=%1&preset=broadcast&transparent=1&n=2")
                      .arg(units)
                      .toStdString());
        EXPECT_EQ(run_script(window->browser_page(), QStringLiteral("location.search")).toString(),
                  QStringLiteral("?units=%1&preset=broadcast&transparent=1&n=2").arg(units));
        EXPECT_TRUE(window->healthy());
        expect_locked_down(*window);
    }
}

// Ended by the system (for memory) or by a crash, three times in a row: each time the surface
// says so and comes back on a new render process, after a wait that grows.
TEST_F(Surface, ARenderProcessThatEndsIsReplacedEveryTime) {
    auto window = make();
    window->show();
    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        log_ = SignalLog();
        server_->clear_requests();
        const qint64 pid = window->browser_page()->renderProcessPid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return log_.saw(message(BROWSER_STOPPED_MESSAGE)); }));
        EXPECT_FALSE(window->healthy());
        EXPECT_FALSE(window->isVisible());
        ASSERT_TRUE(wait_until([&] { return window->healthy(); }, 30000)) << window->last_state().toStdString();
        EXPECT_NE(window->browser_page()->renderProcessPid(), pid);
        EXPECT_EQ(page_queries().size(), 1) << "one load for one ended process";
        EXPECT_EQ(window->sequence(), round + 1);
        // Less than a minute of health between them: each failure waits longer than the last.
        EXPECT_EQ(window->retry_schedule().failures(), round);
    }
}

// A page whose render process ends at every load: one load per step of the backoff, and
// nothing in between.
TEST_F(Surface, ACrashLoopCostsOneLoadPerBackoffStep) {
    auto window = make();
    window->set_retry_schedule(RetrySchedule([] { return 0.999; }));  // the shortest waits
    QElapsedTimer clock;
    QList<qint64> loads;
    QObject::connect(server_, &FeedServer::requestReceived, window.get(), [&](const ReceivedRequest& r) {
        if (r.path == QLatin1String("/sim-overlay")) loads.append(clock.elapsed());
    });
    QObject::connect(window->browser_page(), &QWebEnginePage::loadFinished, window.get(), [&](bool) {
        const qint64 pid = window->browser_page()->renderProcessPid();
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    clock.start();
    window->load_feed(private_link(*server_));
    settle(16000);
    // Loads at 0, then after waits of about 2, 4 and 8 s (at least 1.8, 3.6 and 7.2 s, and a
    // timer may fire a little early).
    ASSERT_GE(loads.size(), 3) << "the surface stopped loading again";
    EXPECT_LE(loads.size(), 4);
    const std::vector<int> waits = {2000, 4000, 8000};
    for (qsizetype i = 1; i < loads.size(); ++i) {
        EXPECT_GE(loads[i] - loads[i - 1], waits[static_cast<std::size_t>(i - 1)] * 85 / 100) << "load " << i;
    }
    EXPECT_EQ(window->retry_schedule().failures(), loads.size());
    window->dispose();
}

// While the surface waits to load again: a load asked for (the tray's "Reload feed") or the
// network coming online loads at once; disposal ends the waiting.
TEST_F(Surface, WhileWaitingToLoadAgain) {
    struct Case {
        const char* name;
        std::function<void(OverlayWindow&, const std::string& link)> act;
        bool loads_at_once;
        int failures_after;  // what the schedule counts afterwards
    };
    const std::vector<Case> cases = {
        {"Reload feed", [](OverlayWindow& w, const std::string& link) { w.load_feed(link); }, true, 0},
        {"the network comes online", [](OverlayWindow& w, const std::string&) { w.network_online(); }, true, 1},
        {"disposal", [](OverlayWindow& w, const std::string&) { w.dispose(); }, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_fault(Fault::fail_loads);
        log_ = SignalLog();
        auto window = make();
        const std::string link = private_link(*server_);
        window->load_feed(link);
        ASSERT_TRUE(wait_until([&] { return log_.saw(message(LOAD_FAILED_MESSAGE)); }));
        ASSERT_TRUE(window->retry_timer()->isActive());
        server_->set_fault(Fault::none);
        server_->clear_requests();

        c.act(*window, link);
        EXPECT_FALSE(window->retry_timer()->isActive());
        EXPECT_EQ(window->sequence(), c.loads_at_once ? 2 : 1);
        EXPECT_EQ(window->retry_schedule().failures(), c.failures_after);
        if (c.loads_at_once) {
            EXPECT_TRUE(wait_until([&] { return window->healthy(); })) << window->last_state().toStdString();
            EXPECT_EQ(page_queries().size(), 1);
        } else {
            const qsizetype signals_before = log_.health.size() + log_.layout.size();
            settle(RetrySchedule::FIRST_WAIT_MS + 1000);
            EXPECT_TRUE(server_->requests().isEmpty());
            EXPECT_EQ(log_.health.size() + log_.layout.size(), signals_before);
        }
    }
    // Online while nothing is due: nothing happens.
    auto window = make();
    window->load_feed(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return window->healthy(); }));
    window->network_online();
    EXPECT_EQ(window->sequence(), 1);

    // The editor's preview does not load again by itself: the user is at the editor.
    server_->set_fault(Fault::fail_loads);
    log_ = SignalLog();
    auto preview = make(true);
    preview->load_preview(private_link(*server_));
    ASSERT_TRUE(wait_until([&] { return log_.saw(message(LOAD_FAILED_MESSAGE)); }));
    server_->set_fault(Fault::none);
    server_->clear_requests();
    preview->network_online();
    settle(RetrySchedule::FIRST_WAIT_MS + 1000);
    EXPECT_FALSE(preview->retry_timer()->isActive());
    EXPECT_TRUE(server_->requests().isEmpty());
}

// Another local program at the relay's port ("--child relay-attack PORT"): garbage, huge
// heads, tunnels to other places, heads left half-way and a crowd of idle connections. Prints
// how many connections were refused.
int relay_attack_child(const QStringList& arguments) {
    const quint16 port = arguments.value(0).toUShort();
    if (port == 0) return 2;
    const std::vector<QByteArray> refused_inputs = {
        QByteArray("\x16\x03\x01\x02\x00 junk\r\n\r\n", 15),
        "GET http://feed.invalid/ HTTP/1.1\r\nX: " + QByteArray(64 * 1024, 'a'),
        "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
        "GET http://127.0.0.1:" + QByteArray::number(port) + "/ HTTP/1.1\r\n\r\n",
    };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    const auto open = [&] {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
        return sockets.back().get();
    };
    for (int round = 0; round < 5; ++round) {
        for (const QByteArray& bytes : refused_inputs) open()->write(bytes);
    }
    (void)wait_until(
        [&] {
            return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) {
                return s->state() == QAbstractSocket::UnconnectedState || s->bytesAvailable() > 0;
            });
        },
        10000);
    // Refused: answered with 400 or 403, or closed without an answer (a huge head may be cut
    // off by the reset that closing with unread bytes sends).
    int answered = 0;
    for (const auto& socket : sockets) {
        const QByteArray start = socket->peek(12);
        if (start.startsWith("HTTP/1.1 40") ||
            (start.isEmpty() && socket->state() == QAbstractSocket::UnconnectedState))
            ++answered;
    }
    sockets.clear();
    std::printf("refused %d of %zu\n", answered, 5 * refused_inputs.size());
    // Then a crowd that holds its connections without a word, and heads left half-way, while
    // the surface loads its feed again.
    for (int i = 0; i < 100; ++i) open();
    for (int i = 0; i < 5; ++i) open()->write("CONNECT feed.inv");
    settle(300);
    std::printf("crowd up\n");
    std::fflush(stdout);
    settle(8000);
    return 0;
}

const bool relay_attack_registered = (register_child("relay-attack", relay_attack_child, false), true);

// The relay's port, as the engine of this process was told it.
quint16 engine_relay_port() {
    for (const QString& argument : QCoreApplication::arguments()) {
        const QString prefix = QStringLiteral("--proxy-server=http://127.0.0.1:");
        if (argument.startsWith(prefix)) return argument.mid(prefix.size()).toUShort();
    }
    return 0;
}

// A live surface in a child process whose feed has a name that only the system's proxy (a
// test proxy of the child's, as PELMORA_TEST_PROXY asks) can reach. With "attacked", another
// program then sets on the relay's port while the surface is up, and the feed is loaded again
// afterwards. Prints one line: the feed's origin, whether the surface became healthy (and
// after the attack, whether it still was and loaded again), its health messages, the
// requests the proxy noted, how many requests reached the feed, what the attack printed.
int proxied_feed_child(const QStringList& arguments) {
    FeedServer server(KEY);
    server.set_host(feed_host());
    if (!server.listen(feed_port())) return 3;
    OverlayWindow window{FeedPolicy(server.origin().toStdString())};
    SignalLog log;
    log.attach(window);
    window.load_feed(private_link(server));
    (void)wait_until([&] { return window.healthy() || log.saw(message(LOAD_FAILED_MESSAGE)); }, 30000);
    const bool healthy = window.healthy();
    nlohmann::json result{{"origin", server.origin().toStdString()},
                          {"healthy", healthy},
                          {"health", nlohmann::json::array()},
                          {"proxied", nlohmann::json::array()}};
    if (healthy && arguments.contains(QStringLiteral("attacked"))) {
        QProcess attack;
        attack.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        attack.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--child"), QStringLiteral("relay-attack"), QString::number(engine_relay_port())});
        QByteArray said;
        (void)wait_until(
            [&] {
                said += attack.readAllStandardOutput();
                return said.contains("crowd up") || attack.state() == QProcess::NotRunning;
            },
            30000);
        result["healthy_through_attack"] = window.healthy();
        server.clear_requests();
        window.load_feed(private_link(server, QStringLiteral("again=1")));
        (void)wait_until(
            [&] { return window.healthy() && !server.requests_for(QStringLiteral("/ws/overlay")).isEmpty(); }, 30000);
        result["loaded_again"] = window.healthy();
        result["crowd_still_up"] = attack.state() != QProcess::NotRunning;
        (void)wait_until([&] { return attack.state() == QProcess::NotRunning; }, 30000);
        said += attack.readAllStandardOutput();
        result["attack"] = said.left(said.indexOf('\n')).toStdString();
    }
    window.dispose();
    settle(200);
    result["feed_requests"] = server.requests().size();
    for (const QString& text : log.health) result["health"].push_back(text.toStdString());
    if (system_proxy()) {
        for (const QString& request : system_proxy()->requests()) result["proxied"].push_back(request.toStdString());
    }
    std::printf("result %s\n", result.dump().c_str());
    std::fflush(stdout);
    return 0;
}

const bool proxied_feed_registered = (register_child("proxied-feed", proxied_feed_child), true);

// Runs a child routine of this binary ("--child NAME ARGUMENTS...") with the given variables and
// gives the JSON of its "result" line.
nlohmann::json child_result(const QString& name, const QStringList& arguments,
                            const std::vector<std::pair<QString, QString>>& variables) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [variable, value] : variables) environment.insert(variable, value);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child"), name} + arguments);
    if (!wait_until([&] { return child.state() == QProcess::NotRunning; }, 120000)) return {};
    const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
    const qsizetype at = output.indexOf(QStringLiteral("result "));
    if (child.exitCode() != 0 || at < 0) return {{"exit", child.exitCode()}, {"output", output.toStdString()}};
    return nlohmann::json::parse(output.mid(at + 7).section(QLatin1Char('\n'), 0, 0).toStdString());
}

struct ProxyRoute {
    const char* name;
    const char* mode;  // PELMORA_TEST_PROXY
    bool healthy;
    bool attacked = false;
};

class ProxiedFeed : public ::testing::TestWithParam<ProxyRoute> {};

// The feed goes where the system sends it: through the named proxy, the only way to a feed
// whose name nothing else resolves; without that setting, through a SOCKS proxy, which the
// relay does not speak, or through a proxy that wants credentials the program cannot give,
// the load fails as any failed load does.
TEST_P(ProxiedFeed, CarriesTheFeedAndNothingElse) {
    ASSERT_TRUE(proxied_feed_registered);
    const ProxyRoute& c = GetParam();
    QStringList arguments;
    if (c.attacked) arguments.append(QStringLiteral("attacked"));
    const nlohmann::json result =
        child_result(QStringLiteral("proxied-feed"), arguments,
                     {{QStringLiteral("PELMORA_TEST_PROXY"), QString::fromLatin1(c.mode)},
                      {QStringLiteral("PELMORA_TEST_FEED_HOST"), QStringLiteral("feed.invalid")}});
    ASSERT_TRUE(result.contains("origin")) << result.dump();
    const QString origin = QString::fromStdString(result["origin"].get<std::string>());
    QStringList proxied;
    for (const auto& request : result["proxied"]) proxied.append(QString::fromStdString(request.get<std::string>()));

    ASSERT_EQ(result["healthy"].get<bool>(), c.healthy) << result.dump();
    EXPECT_EQ(not_for_feed_origin(proxied, origin).toStdString(), "");
    if (c.healthy) {
        EXPECT_TRUE(carried_feed(proxied, origin)) << result.dump();
        if (c.attacked) {
            // Another program's bad input at the relay's port is refused, and the feed is
            // served all the while and after.
            EXPECT_EQ(result.value("attack", ""), "refused 20 of 20") << result.dump();
            EXPECT_TRUE(result.value("healthy_through_attack", false)) << result.dump();
            EXPECT_TRUE(result.value("loaded_again", false)) << result.dump();
            EXPECT_TRUE(result.value("crowd_still_up", false)) << "the feed loaded again only after the crowd left";
        }
        return;
    }
    EXPECT_EQ(result["health"].back().get<std::string>(), std::string(LOAD_FAILED_MESSAGE)) << result.dump();
    EXPECT_EQ(result["feed_requests"].get<int>(), 0);
    if (std::string_view(c.mode) == "credentials") {
        EXPECT_FALSE(proxied.isEmpty()) << "the proxy was not asked";
    } else {
        EXPECT_TRUE(proxied.isEmpty()) << result.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, ProxiedFeed,
                         ::testing::Values(ProxyRoute{"ThroughTheNamedProxy", "named", true},
                                           ProxyRoute{"ThroughTheNamedProxyWhileAnotherProgramSetsOnTheRelay", "named",
                                                      true, true},
                                           ProxyRoute{"WithoutTheSystemNamingIt", "unnamed", false},
                                           ProxyRoute{"ThroughASocksProxy", "socks", false},
                                           ProxyRoute{"ThroughAProxyThatWantsCredentials", "credentials", false}),
                         [](const ::testing::TestParamInfo<ProxyRoute>& info) { return std::string(info.param.name); });

// The port of the proxy that the "changing-route" child's route names; 0: the feed goes direct.
std::atomic<quint16> changing_route_proxy{0};

RouteAnswer changing_route(std::string_view) {
    const quint16 port = changing_route_proxy.load();
    return port == 0 ? RouteAnswer::direct() : RouteAnswer::through(QStringLiteral("127.0.0.1"), port);
}

// A live surface on a feed at 127.0.0.1, which the relay reaches directly and the test proxy
// (running, but not the system's) reaches as well, while the route the relay is given answers
// direct, then the proxy, then direct again. At each answer the open socket, made on the route
// before, must still carry the feed's state; then a new load must take the new route. Prints
// one line with what held at each step, the failure messages seen and the proxy's requests.
int changing_route_child(const QStringList&) {
    FeedServer server(KEY);
    if (!server.listen(feed_port()) || !system_proxy() || !engine_route()) return 3;
    const quint16 proxy_port = system_proxy()->serverPort();
    OverlayWindow window{FeedPolicy(server.origin().toStdString())};
    SignalLog log;
    log.attach(window);
    const auto sockets = [&] { return server.requests_for(QStringLiteral("/ws/overlay")).size(); };
    const auto tunnels = [&] { return system_proxy()->requests().filter(QStringLiteral("CONNECT ")).size(); };
    const auto load = [&](const QString& query) {
        const qsizetype before = sockets();
        window.load_feed(private_link(server, query));
        return wait_until([&] { return window.healthy() && sockets() > before; }, 30000);
    };
    const auto answer = [&](quint16 port, int taken) {
        changing_route_proxy.store(port);
        engine_route()->network_changed();
        return wait_until([&] { return engine_route()->routes_taken() == taken; }, 10000);
    };
    // The socket that is open still carries the feed: a state sent now arrives over it.
    const auto socket_kept = [&] {
        const qsizetype before = sockets();
        bool kept = true;
        for (const char* state : {"paused", "live"}) {
            server.set_state(QString::fromLatin1(state));
            kept =
                kept && wait_until([&] { return window.last_state() == feed_state(state) && window.healthy(); }, 10000);
        }
        return kept && sockets() == before && server.open_sockets() == 1;
    };

    nlohmann::json result{{"origin", server.origin().toStdString()}};
    result["direct"] = load(QStringLiteral("step=1")) && tunnels() == 0;
    result["answered_proxy"] = answer(proxy_port, 2);
    result["direct_socket_kept"] = socket_kept() && tunnels() == 0;
    result["through_proxy"] = load(QStringLiteral("step=2")) && tunnels() >= 1;
    const qsizetype proxied_tunnels = tunnels();
    result["answered_direct"] = answer(0, 3);
    result["proxied_socket_kept"] = socket_kept() && tunnels() == proxied_tunnels;
    result["direct_again"] = load(QStringLiteral("step=3")) && tunnels() == proxied_tunnels;
    result["failures"] = nlohmann::json::array();
    for (const QString& text : log.health) {
        if (text == message(LOAD_FAILED_MESSAGE) || text == message(UNHEALTHY_MESSAGE) ||
            text == message(BROWSER_STOPPED_MESSAGE))
            result["failures"].push_back(text.toStdString());
    }
    result["proxied"] = nlohmann::json::array();
    for (const QString& request : system_proxy()->requests()) result["proxied"].push_back(request.toStdString());
    window.dispose();
    std::printf("result %s\n", result.dump().c_str());
    std::fflush(stdout);
    return 0;
}

const bool changing_route_registered =
    (register_child("changing-route", changing_route_child, true, changing_route), true);

// The relay asks for the feed's route per new connection: the live feed follows each answer
// and stays healthy across the changes.
TEST(ProxiedFeedRoute, NewConnectionsFollowEachAnswerAndOpenOnesKeepTheirs) {
    ASSERT_TRUE(changing_route_registered);
    const nlohmann::json result = child_result(QStringLiteral("changing-route"), {},
                                               {{QStringLiteral("PELMORA_TEST_PROXY"), QStringLiteral("unnamed")}});
    for (const char* step : {"direct", "answered_proxy", "direct_socket_kept", "through_proxy", "answered_direct",
                             "proxied_socket_kept", "direct_again"}) {
        EXPECT_TRUE(result.value(step, false)) << step << ": " << result.dump();
    }
    EXPECT_EQ(result.value("failures", nlohmann::json::array()), nlohmann::json::array()) << result.dump();
    QStringList proxied;
    for (const auto& request : result.value("proxied", nlohmann::json::array()))
        proxied.append(QString::fromStdString(request.get<std::string>()));
    EXPECT_EQ(not_for_feed_origin(proxied, QString::fromStdString(result.value("origin", ""))).toStdString(), "");
}

}  // namespace
}  // namespace pelmora::test
