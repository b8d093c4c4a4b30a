// The browser surface: the view that shows the feed page, live over the simulator or as the
// layout editor's preview, with its loads, layout and health probe.
#include "desktop_overlay/surface/overlay_window.h"

#include <QColor>
#include <QCoreApplication>
#include <QNetworkInformation>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <chrono>
#include <memory>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/widget_layout.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "desktop_overlay/surface/page_containment.h"

namespace pelmora {

namespace {

constexpr int HEALTH_INTERVAL_MS = 500;
constexpr double HEALTHY_FOR_SECONDS = 2.0;

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// WORKAROUND(Qt WebEngine): The engine asks a profile's interceptor only while the profile lives,
// and the frames of a deleted page still send requests as they unload (pagehide and unload
// handlers, keepalive fetches, beacons); with the profile gone, those pass unjudged. So a
// profile the surface lets go (disposed, or a replaced link's) stays, with its boundary, for a
// while after its page: until the application quits or RETIRED_PROFILE_MS have passed. The
// bound keeps an editor opened, or a link changed, again and again from piling up profiles.
constexpr int RETIRED_PROFILE_MS = 30000;

void retire(QWebEngineProfile* profile) {
    profile->setParent(nullptr);
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, profile, &QObject::deleteLater);
    QTimer::singleShot(RETIRED_PROFILE_MS, profile, &QObject::deleteLater);
}

}  // namespace

OverlayWindow::OverlayWindow(FeedPolicy policy, bool preview)
    : QWebEngineView(static_cast<QWidget*>(nullptr)),
      policy_(std::move(policy)),
      preview_(preview),
      panels_(widget_layout()),
      clock_(monotonic_seconds) {
    const bool live = !preview_;
    setWindowTitle(QStringLiteral("Pelmora in-game overlay"));
    if (live) {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                       Qt::WindowDoesNotAcceptFocus);
    } else {
        setWindowFlags(Qt::Widget);
    }
    setAttribute(Qt::WA_TranslucentBackground, live);
    setAttribute(Qt::WA_ShowWithoutActivating, live);
    // WORKAROUND(Qt): a window the program never resized itself is given its default size
    // (640 x 480) each time it is shown again. The desktop places the live overlay behind Qt's
    // back, and the X server reports no change when the place is already right, so Qt would
    // lay the page out for 640 x 480 inside the overlay's real size.
    if (live) setAttribute(Qt::WA_Resized);
    setFocusPolicy(live ? Qt::NoFocus : Qt::StrongFocus);
    setAcceptDrops(false);
    setContextMenuPolicy(Qt::NoContextMenu);

    make_profile();
    make_page();
    containment_ = new PageContainment(this);
    last_state_ = qt_text(WAITING_MESSAGE);

    health_timer_ = new QTimer(this);
    health_timer_->setInterval(HEALTH_INTERVAL_MS);
    connect(health_timer_, &QTimer::timeout, this, &OverlayWindow::check_health);
    if (live) health_timer_->start();

    layout_retry_ = new QTimer(this);
    layout_retry_->setSingleShot(true);
    layout_retry_->setInterval(HEALTH_INTERVAL_MS);
    connect(layout_retry_, &QTimer::timeout, this, &OverlayWindow::send_layout);
    layout_deadline_ = new QTimer(this);
    layout_deadline_->setSingleShot(true);
    connect(layout_deadline_, &QTimer::timeout, this, &OverlayWindow::layout_overdue);
    load_deadline_ = new QTimer(this);
    load_deadline_->setSingleShot(true);
    connect(load_deadline_, &QTimer::timeout, this, &OverlayWindow::load_overdue);
    retry_timer_ = new QTimer(this);
    retry_timer_->setSingleShot(true);
    connect(retry_timer_, &QTimer::timeout, this, &OverlayWindow::retry_load);
    set_waits(waits_);
}

void OverlayWindow::make_profile() {
    // A private profile: nothing is written to disk, nothing is cached.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    boundary_ = new RequestBoundary(policy_, profile_);
    profile_->setUrlRequestInterceptor(boundary_);
    connect(profile_, &QWebEngineProfile::downloadRequested, profile_,
            [](QWebEngineDownloadRequest* download) { download->cancel(); });
}

void OverlayWindow::make_page() {
    browser_page_ = new OverlayPage(profile_, policy_, this);
    if (preview_) browser_page_->setBackgroundColor(QColor(QStringLiteral("#10151b")));
    setPage(browser_page_);

    QWebEngineSettings* browser_settings = settings();
    for (const auto attribute :
         {QWebEngineSettings::FullScreenSupportEnabled, QWebEngineSettings::JavascriptCanOpenWindows,
          QWebEngineSettings::JavascriptCanAccessClipboard, QWebEngineSettings::LocalContentCanAccessRemoteUrls,
          QWebEngineSettings::LocalContentCanAccessFileUrls, QWebEngineSettings::FocusOnNavigationEnabled,
          QWebEngineSettings::ErrorPageEnabled, QWebEngineSettings::PdfViewerEnabled}) {
        browser_settings->setAttribute(attribute, false);
    }

    // Only the page in use speaks for the surface: an old one may still report as it goes.
    OverlayPage* page = browser_page_;
    // The view's loadStarted and loadFinished, with the address the load is headed for.
    connect(page, &QWebEnginePage::loadingChanged, this, [this, page](const QWebEngineLoadingInfo& info) {
        if (page != browser_page_) return;
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
            load_started(info.url());
        else
            load_finished(info.status() == QWebEngineLoadingInfo::LoadSucceededStatus);
    });
    connect(page, &QWebEnginePage::renderProcessTerminated, this, [this, page] {
        if (page == browser_page_ && !disposed_) attempt_failed(BROWSER_STOPPED_MESSAGE);
    });
    // A document of a new load has just committed, before any script of it ran: what lies
    // behind it in the page's history goes, so that the page cannot go back to a link that has
    // been replaced. Once the newest load's document has taken its layout, the page's history
    // is its own again.
    connect(page, &QWebEnginePage::urlChanged, this, [this, page] {
        if (page == browser_page_ && !disposed_ && layout_taken_load_ != newest_load_) page->history()->clear();
    });
}

// WORKAROUND(Qt WebEngine): A load into a render process whose script thread is stuck hangs as
// well, and a discarded page, brought back by the next load, first asks for its last committed
// document again. So a stopped page is replaced, not discarded: a new page object asks for
// nothing before the surface's own load.
void OverlayWindow::replace_page(bool new_profile) {
    // Answers still on their way come from the old page.
    ++generation_;
    loaded_ = false;
    pending_ = false;
    probe_since_ = 0.0;
    ready_at_ = 0.0;
    refused_from_.reset();
    layout_document_.reset();
    layout_retry_->stop();
    layout_deadline_->stop();
    if (!preview_) hide();
    const QPointer<OverlayPage> old_page = browser_page_;
    QWebEngineProfile* old_profile = profile_;
    if (new_profile) make_profile();
    make_page();
    // The old page goes as soon as the event loop runs again, its render process with it, and
    // before its profile: a stopped page may be replaced from inside one of its own script
    // answers. It speaks no more for the surface meanwhile.
    if (old_page) old_page->deleteLater();
    if (new_profile) retire(old_profile);
}

void OverlayWindow::set_waits(const Waits& waits) {
    waits_ = waits;
    layout_deadline_->setInterval(waits_.layout_ms);
    load_deadline_->setInterval(waits_.load_ms);
}

OverlayWindow::~OverlayWindow() {
    // Script answers still outstanding may come back while the page goes; they must find a
    // disposed surface, not a half-destroyed one.
    dispose();
}

void OverlayWindow::load_feed(std::string_view url, const nlohmann::ordered_json& panels) {
    if (disposed_) return;
    panels_ = widget_layout(panels);
    std::string normalized = policy_.normalize(url);
    // Nothing of a replaced link's pages may reach the next link's: its storage and cookies
    // live in the profile, so a new link starts on a new one.
    if (url_value_ && *url_value_ != normalized) replace_page(true);
    url_value_ = std::move(normalized);
    // A load asked for from outside is made at once, and the schedule starts over.
    schedule_.reset();
    retry_timer_->stop();
    load_live();
}

void OverlayWindow::load_live() {
    ++sequence_;
    stamp_documents(sequence_);
    start_load(QUrl(QString::fromStdString(detail::live_address(policy_, *url_value_, sequence_))));
}

void OverlayWindow::retry_load() {
    if (disposed_ || preview_ || !url_value_) return;
    schedule_.loading();
    load_live();
}

void OverlayWindow::network_online() {
    if (disposed_ || preview_ || !schedule_.network_online()) return;
    retry_timer_->stop();
    retry_load();
}

void OverlayWindow::start_load(const QUrl& address) {
    // WORKAROUND(Qt WebEngine): A load started while another is under way gets no loadStarted
    // of its own, so its time is counted from here as well.
    attempt_failed_ = false;
    if (!preview_) load_deadline_->start();
    load(address);
}

void OverlayWindow::load_preview(std::string_view url, const nlohmann::ordered_json& panels) {
    if (!preview_) throw InvalidValueError(std::string(PREVIEW_ONLY_ERROR));
    if (disposed_) return;
    const std::string normalized = policy_.normalize(url);
    const std::string address = detail::preview_address(policy_, normalized);
    panels_ = widget_layout(panels);
    stamp_documents(++preview_loads_);
    start_load(QUrl(QString::fromStdString(address)));
}

void OverlayWindow::stamp_documents(long long load) {
    // Documents the page makes itself from now on (a reload, its own feed path) belong to this
    // load too: they get its arrangement and are judged by their own health.
    static const QString NAME = QStringLiteral("pelmora-document-stamp");
    QWebEngineScriptCollection& scripts = browser_page_->scripts();
    for (const QWebEngineScript& old : scripts.find(NAME)) scripts.remove(old);
    QWebEngineScript stamp;
    stamp.setName(NAME);
    stamp.setSourceCode(detail::document_stamp_script(load));
    stamp.setInjectionPoint(QWebEngineScript::DocumentCreation);
    stamp.setWorldId(SURFACE_WORLD);
    stamp.setRunsOnSubFrames(false);
    scripts.insert(stamp);
    newest_load_ = load;
}

void OverlayWindow::load_started(const QUrl& target) {
    if (disposed_) return;
    refused_from_.reset();
    if (!navigation_allowed(policy_, target)) {
        // WORKAROUND(Qt WebEngine): A main-frame navigation that the page refuses is still
        // reported as a load that starts and then fails, while the document stays as it was.
        refused_from_ = url();
        return;
    }
    begin_load();
}

void OverlayWindow::begin_load() {
    ++generation_;
    loaded_ = false;
    pending_ = false;
    probe_since_ = 0.0;
    attempt_failed_ = false;
    layout_document_.reset();
    layout_retry_->stop();
    layout_deadline_->stop();
    if (!preview_) load_deadline_->start();
    emit layoutReady(false);
    fail(qt_text(CONNECTING_MESSAGE));
}

void OverlayWindow::load_finished(bool ok) {
    if (disposed_) return;
    if (refused_from_) {
        const bool document_kept = !ok && url() == *refused_from_;
        refused_from_.reset();
        if (document_kept) return;
        begin_load();  // the main frame went somewhere after all
    }
    // An attempt that failed before (stopped, or its render process ended) has had its say.
    if (attempt_failed_) return;
    load_deadline_->stop();
    // The engine lets a page take its main frame to an empty document without asking; that is
    // a failed load, or the health probes would keep blaming the link.
    loaded_ = ok && navigation_allowed(policy_, url());
    if (!loaded_) {
        attempt_failed(LOAD_FAILED_MESSAGE);
        return;
    }
    send_layout();
}

void OverlayWindow::send_layout() {
    if (disposed_ || !loaded_) return;
    if (!layout_deadline_->isActive()) layout_deadline_->start();
    const long long sent = generation_;
    QPointer<OverlayWindow> self(this);
    auto answer = std::make_shared<LayoutAnswer>();
    browser_page_->runJavaScript(DOCUMENT_SCRIPT, SURFACE_WORLD,
                                 [answer](const QVariant& before) { answer->before = before; });
    browser_page_->runJavaScript(detail::layout_script(panels_, preview_), QWebEngineScript::MainWorld,
                                 [answer](const QVariant& applied) { answer->applied = applied; });
    browser_page_->runJavaScript(DOCUMENT_SCRIPT, SURFACE_WORLD, [self, sent, answer](const QVariant& after) {
        answer->after = after;
        if (self) self->layout_answered(sent, *answer);
    });
}

void OverlayWindow::layout_answered(long long sent_generation, const LayoutAnswer& answer) {
    if (disposed_ || sent_generation != generation_) return;
    const std::optional<std::string> document = detail::answering_document(answer.before, answer.after);
    // Sent again, the script may answer twice from the same document: the first answer holds,
    // and that document waits for nothing more.
    if (document && document == layout_document_) {
        layout_retry_->stop();
        layout_deadline_->stop();
        return;
    }
    if (!document || document->rfind(std::to_string(newest_load_) + ":", 0) != 0) {
        // WORKAROUND(Qt WebEngine): A load started while another one is under way gets no
        // loadStarted or loadFinished of its own; the one finish reported may come while the
        // earlier document is still shown, or before the newer one has finished loading. Only
        // a finished document of the newest load counts; ask again until one answers.
        layout_retry_->start();
        return;
    }
    layout_document_ = document;
    layout_taken_load_ = newest_load_;
    layout_retry_->stop();
    layout_deadline_->stop();
    const bool applied = answer.applied.metaType().id() == QMetaType::Bool && answer.applied.toBool();
    emit layoutReady(applied);
    if (applied) {
        if (!preview_) check_health();
        return;
    }
    if (preview_) {
        loaded_ = false;
        fail(qt_text(PREVIEW_LAYOUT_FAILED_MESSAGE));
        return;
    }
    if (places_panels(panels_)) {
        last_state_ = qt_text(LAYOUT_NOT_APPLIED_MESSAGE);
        emit healthChanged(last_state_);
    }
    check_health();
}

void OverlayWindow::layout_overdue() {
    if (disposed_ || !loaded_) return;
    attempt_failed(LOAD_FAILED_MESSAGE);
}

void OverlayWindow::load_overdue() {
    if (disposed_ || attempt_failed_) return;
    attempt_failed(LOAD_FAILED_MESSAGE);
    // Whatever holds the load, a server that took the connection and may not answer it even
    // once it recovers, or a page whose script thread is stuck before its load could end, the
    // next attempt needs a new connection and a fresh render process: a new page.
    replace_page(false);
}

void OverlayWindow::stopped_answering() {
    attempt_failed(BROWSER_STOPPED_MESSAGE);
    replace_page(false);
}

void OverlayWindow::attempt_failed(std::string_view message) {
    if (attempt_failed_) return;
    attempt_failed_ = true;
    loaded_ = false;
    probe_since_ = 0.0;
    layout_retry_->stop();
    layout_deadline_->stop();
    load_deadline_->stop();
    fail(qt_text(message));
    // The preview does not retry: its editor has a way of its own to load again.
    if (preview_) return;
    if (const std::optional<int> wait = schedule_.failed()) {
        retry_timer_->start(*wait);
        watch_network();
    }
}

void OverlayWindow::watch_network() {
    if (watching_network_) return;
    watching_network_ = true;
    // Asked only once a load has failed: a healthy surface asks the system nothing. Where no
    // backend loads, the schedule alone brings the next load.
    if (!QNetworkInformation::loadDefaultBackend()) return;
    connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
                if (reachability == QNetworkInformation::Reachability::Online) network_online();
            });
}

void OverlayWindow::check_health() {
    if (disposed_ || !loaded_) return;
    // Counted from the oldest unanswered probe, whatever has failed the surface meanwhile.
    if (!preview_ && probe_since_ > 0.0 && (clock_() - probe_since_) * 1000.0 >= waits_.probe_ms) {
        stopped_answering();
        return;
    }
    if (pending_) return;
    pending_ = true;
    if (probe_since_ == 0.0) probe_since_ = clock_();
    const long long sent = generation_;
    QPointer<OverlayWindow> self(this);
    browser_page_->runJavaScript(HEALTH_SCRIPT, SURFACE_WORLD, [self, sent](const QVariant& answer) {
        if (self) self->health_answered(sent, answer);
    });
}

void OverlayWindow::health_answered(long long sent_generation, const QVariant& answer) {
    if (disposed_ || sent_generation != generation_) return;
    pending_ = false;
    probe_since_ = 0.0;
    const nlohmann::json parsed = detail::answer_json(answer);
    if (parsed.is_object() && parsed.contains("document") &&
        (!layout_document_ || parsed["document"] != *layout_document_)) {
        // A document that has not taken the layout: another load's, or one that the engine
        // never reported as loaded.
        send_layout();
        return;
    }
    std::string state;
    if (detail::health_answer_healthy(answer, state)) {
        ready_at_ = clock_();
        schedule_.healthy(ready_at_);
        last_state_ = qt_text(FEED_STATE_PREFIX) + QString::fromStdString(state);
        emit healthChanged(last_state_);
        return;
    }
    // The page's own word on itself: no new load would change it, and probes go on.
    schedule_.unhealthy();
    fail(qt_text(UNHEALTHY_MESSAGE));
}

bool OverlayWindow::healthy() const {
    return !disposed_ && ready_at_ > 0 && clock_() - ready_at_ < HEALTHY_FOR_SECONDS;
}

void OverlayWindow::fail(const QString& message) {
    ready_at_ = 0.0;
    pending_ = false;
    if (!preview_) hide();
    last_state_ = message;
    emit healthChanged(message);
}

void OverlayWindow::setVisible(bool visible) {
    if (disposed_ && visible) return;
    QWebEngineView::setVisible(visible);
}

void OverlayWindow::dispose() {
    if (disposed_) return;
    disposed_ = true;
    ++generation_;
    health_timer_->stop();
    layout_retry_->stop();
    layout_deadline_->stop();
    load_deadline_->stop();
    retry_timer_->stop();
    hide();
    // WORKAROUND(Qt WebEngine): The page at once, before its profile: a page outliving its profile crashes the engine.
    delete browser_page_;
    browser_page_ = nullptr;
    retire(profile_);
    profile_ = nullptr;
    boundary_ = nullptr;
}

}  // namespace pelmora
