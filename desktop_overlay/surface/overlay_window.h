#pragma once

// The browser surface: the view that shows the feed page, live over the simulator or as the
// layout editor's preview, with its loads, layout and health probe.

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/surface/page_scripts.h"
#include "desktop_overlay/surface/retry_schedule.h"

class QTimer;
class QWebEngineProfile;

namespace pelmora {

class OverlayPage;
class PageContainment;
class RequestBoundary;

// How long the newest document has to take its panel layout, from the load's end, before the
// load counts as failed.
inline constexpr int LAYOUT_WAIT_MS = 15000;
// How long a live load may take, from its start, before it is stopped and counts as failed.
inline constexpr int LOAD_WAIT_MS = 30000;
// How long a health probe may stay unanswered before the page counts as stopped: its script
// thread is stuck.
inline constexpr int PROBE_WAIT_MS = 5000;

inline constexpr std::string_view PREVIEW_ONLY_ERROR = "A layout preview requires an editor window.";

// Status messages of the surface.
inline constexpr std::string_view WAITING_MESSAGE = "Waiting for a private link";
inline constexpr std::string_view CONNECTING_MESSAGE = "Connecting to your feed";
inline constexpr std::string_view LOAD_FAILED_MESSAGE = "Feed could not load. Check your connection, then Reload.";
inline constexpr std::string_view PREVIEW_LAYOUT_FAILED_MESSAGE =
    "Panel layout could not load. Reload after updating the web app.";
inline constexpr std::string_view LAYOUT_NOT_APPLIED_MESSAGE = "Panel layout not applied; using default positions";
inline constexpr std::string_view FEED_STATE_PREFIX = "Feed: ";
inline constexpr std::string_view UNHEALTHY_MESSAGE = "Private link unavailable. Open settings to replace it.";
inline constexpr std::string_view BROWSER_STOPPED_MESSAGE = "Browser stopped. Reload from the tray.";

// The browser view that shows the feed page: the live surface over the simulator, or the
// preview inside the layout editor. Loads through a private, locked-down profile and page,
// hands the page its panel layout after every load and, live, probes the page's health. The
// live surface puts a new page in place of one it stopped, and a new page and profile in place
// of those of a link it no longer uses.
class OverlayWindow : public QWebEngineView {
    Q_OBJECT
public:
    // A monotonic clock in seconds.
    using Clock = std::function<double()>;

    explicit OverlayWindow(FeedPolicy policy, bool preview = false);
    ~OverlayWindow() override;

    // Loads the private link with the next load number; another link than the last one's is
    // loaded on a new page and profile. Throws InvalidValueError (panel layout or link) before
    // anything is loaded. A disposed surface loads nothing: with its page gone the view would
    // load into a default, unguarded one.
    void load_feed(std::string_view url, const nlohmann::ordered_json& panels = nullptr);
    // Loads the page's sample mode without the key; preview surfaces only.
    void load_preview(std::string_view url, const nlohmann::ordered_json& panels = nullptr);
    void fail(const QString& message);
    void check_health();
    bool healthy() const;
    // Releases the browser objects: deletes the page at once; its profile, with the boundary,
    // stays a while longer (until the application quits, 30 s at most), so that the page's
    // last requests are still judged. Idempotent.
    void dispose();
    // Hands the panel layout to the page (again).
    void send_layout();
    // The system reports the network online: a live surface waiting to load again after a
    // failure loads at once.
    void network_online();

    // What one sending of the layout script found: the answers of the document script run just
    // before and just after it, and its own answer. The scripts run in this order in the one
    // main frame, so equal documents before and after mean that this document answered.
    struct LayoutAnswer {
        QVariant before;
        QVariant applied;
        QVariant after;
    };
    // Answers of the scripts run in the page, with the generation they were sent under.
    void layout_answered(long long sent_generation, const LayoutAnswer& answer);
    void health_answered(long long sent_generation, const QVariant& answer);

    const FeedPolicy& policy() const { return policy_; }
    bool preview() const { return preview_; }
    const nlohmann::ordered_json& panels() const { return panels_; }
    // The profile, boundary and page in use now; a stopped page or a replaced link's page and
    // profile give way to new ones.
    QWebEngineProfile* profile() const { return profile_; }
    RequestBoundary* boundary() const { return boundary_; }
    OverlayPage* browser_page() const { return browser_page_; }
    PageContainment* containment() const { return containment_; }
    long long generation() const { return generation_; }
    long long sequence() const { return sequence_; }
    bool disposed() const { return disposed_; }
    double ready_at() const { return ready_at_; }
    const QString& last_state() const { return last_state_; }
    bool pending() const { return pending_; }
    bool loaded() const { return loaded_; }
    const std::optional<std::string>& url_value() const { return url_value_; }
    // The load whose documents count: the live load number, or the preview's own counter.
    long long newest_load() const { return newest_load_; }
    // The stamp of the document that took the layout since the last load start.
    const std::optional<std::string>& layout_document() const { return layout_document_; }
    QTimer* health_timer() const { return health_timer_; }
    // When the live surface loads again by itself after a failure.
    const RetrySchedule& retry_schedule() const { return schedule_; }
    QTimer* retry_timer() const { return retry_timer_; }

    // How long a load, the layout and a probe may take; tests shorten them.
    struct Waits {
        int load_ms = LOAD_WAIT_MS;
        int layout_ms = LAYOUT_WAIT_MS;
        int probe_ms = PROBE_WAIT_MS;
    };
    void set_waits(const Waits& waits);

    // A disposed surface stays hidden: shown, the view would make a default, unguarded page.
    void setVisible(bool visible) override;

    // Tests replace the clock to reach the two-second boundary exactly, and the schedule's jitter.
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    void set_retry_schedule(RetrySchedule schedule) { schedule_ = std::move(schedule); }

signals:
    void healthChanged(const QString& message);
    void layoutReady(bool applied);

private:
    // The view's loadStarted and loadFinished, whatever started the load. A start towards an
    // address the page refuses changes nothing unless its end finds another document.
    void load_started(const QUrl& target);
    void load_finished(bool ok);
    void begin_load();
    // Every document the main frame makes from now on belongs to `load`.
    void stamp_documents(long long load);
    // The live load of the link in use, with the next load number.
    void load_live();
    // Loads `address`; a live load gets a bounded time to finish.
    void start_load(const QUrl& address);
    // The newest document never took its layout in time: the load failed.
    void layout_overdue();
    // The load did not finish in time: failed, and stopped with its render process.
    void load_overdue();
    // The page's script thread is stuck: failed, and its render process goes.
    void stopped_answering();
    // The private profile of the surface's pages, with its request boundary.
    void make_profile();
    // A locked-down page on the profile, made the view's page.
    void make_page();
    // Puts a new page, on the same profile or with `new_profile` on a new one, in the place of
    // the page in use, which goes with whatever it was loading and its render process as soon as
    // the event loop runs again; a replaced profile is retired as `dispose` retires it.
    void replace_page(bool new_profile);
    // A failure of the current attempt that a new load may mend: the attempt ends here (later
    // reports of the same attempt change nothing) and, live, the next load is scheduled.
    void attempt_failed(std::string_view message);
    // The load that the schedule made due.
    void retry_load();
    // Where the system reports reachability, a surface waiting to load again hears of it.
    void watch_network();

    FeedPolicy policy_;
    bool preview_ = false;
    nlohmann::ordered_json panels_;
    QWebEngineProfile* profile_ = nullptr;
    RequestBoundary* boundary_ = nullptr;
    OverlayPage* browser_page_ = nullptr;
    PageContainment* containment_ = nullptr;
    long long generation_ = 0;
    long long sequence_ = 0;
    bool disposed_ = false;
    double ready_at_ = 0.0;
    QString last_state_;
    bool pending_ = false;
    bool loaded_ = false;
    std::optional<std::string> url_value_;
    long long preview_loads_ = 0;
    long long newest_load_ = 0;
    std::optional<std::string> layout_document_;
    long long layout_taken_load_ = 0;   // the newest load whose document took its layout
    std::optional<QUrl> refused_from_;  // the address shown when a refused navigation started
    bool attempt_failed_ = false;       // the current attempt has failed; it stays so until the next load starts
    double probe_since_ = 0.0;          // when the oldest unanswered probe was sent; 0: none
    bool watching_network_ = false;
    QTimer* health_timer_ = nullptr;
    QTimer* layout_retry_ = nullptr;
    QTimer* layout_deadline_ = nullptr;
    QTimer* load_deadline_ = nullptr;
    QTimer* retry_timer_ = nullptr;
    Waits waits_;
    RetrySchedule schedule_;
    Clock clock_;
};

}  // namespace pelmora
