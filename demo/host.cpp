#include "demo/host.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>

#include <cmath>

#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/app/tray.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "desktop_overlay/surface/overlay_window.h"

namespace pelmora::demo {
namespace {

std::int32_t to_physical(qreal logical, qreal ratio) { return static_cast<std::int32_t>(std::lround(logical * ratio)); }

}  // namespace

DemoHost::DemoHost(std::filesystem::path data_directory, quint16 port) : data_directory_(std::move(data_directory)) {
    key_ = test::random_feed_key();
    server_ = std::make_unique<test::FeedServer>(key_);
    // Listening comes before any window is made, so a taken port fails with nothing on the screen.
    if (!server_->listen(port)) {
        throw SystemError("The local feed cannot listen on port " + std::to_string(port) + ": the port is taken.");
    }
    simulator_ = std::make_unique<SimulatorWindow>();
    simulator_->move(60, 40);
    simulator_->show();
    desktop_ = std::make_unique<StandInDesktop>(*simulator_);
}

DemoHost::~DemoHost() {
    // Teardown runs against the order of construction: the controller goes first, while the
    // desktop, simulator and server it works with still exist.
    if (controller_ != nullptr) {
        controller_->cleanup();
        delete controller_;
        controller_ = nullptr;
    }
    data_timer_.reset();
    // Deferred deletions of the host's windows still reach the stand-in.
    settle(50);
    // The desktop holds a reference to the simulator and removes its event filter from it, so it
    // must go first.
    desktop_.reset();
    simulator_.reset();
    server_.reset();
}

FeedPolicy DemoHost::policy() const { return FeedPolicy(server_->origin().toStdString()); }

Controller& DemoHost::start(QApplication& app) {
    // The host owns this plain pointer and deletes it in the destructor, so start() is to be
    // called once per host.
    controller_ = new Controller(app, SettingsStore(data_directory_, policy()), win32_desktop());
    return *controller_;
}

std::string DemoHost::private_link() const {
    return server_->page_url(QString(), QStringLiteral("key=") + key_).toStdString();
}

void DemoHost::focus_simulator() {
    if (simulator_->isMinimized()) simulator_->showNormal();
    simulator_->raise();
    simulator_->activateWindow();
    // Activation depends on the window system and arrives later through the event loop. After 2
    // seconds the call returns either way, so callers check for the effect they need.
    wait_until([this] { return simulator_->isActiveWindow(); }, 2000);
}

PixelBox DemoHost::simulator_client() const {
    const qreal ratio = simulator_->devicePixelRatioF();
    const QPoint origin = simulator_->mapToGlobal(QPoint(0, 0));
    return {to_physical(origin.x(), ratio), to_physical(origin.y(), ratio), to_physical(simulator_->width(), ratio),
            to_physical(simulator_->height(), ratio)};
}

PixelBox DemoHost::expected_overlay() const {
    // Before start(), or while no settings are in use, there is no placement, and the box is
    // empty.
    if (controller_ == nullptr || !controller_->current()) return {};
    return overlay_bounds(simulator_client(), controller_->current()->layout());
}

PixelBox DemoHost::overlay_geometry() const { return physical_geometry(*controller_->surface()); }

QImage DemoHost::compose(bool outline) const {
    QImage scene = window_image(*simulator_).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    OverlayWindow* surface = controller_ != nullptr ? controller_->surface() : nullptr;
    if (surface != nullptr && surface->isVisible()) {
        const QImage overlay = window_image(*surface);
        // The offset is in logical pixels relative to the simulator's client area: a surface at
        // (316, 256) over a client origin of (60, 40) is drawn at (256, 216).
        const QPoint at = surface->geometry().topLeft() - simulator_->mapToGlobal(QPoint(0, 0));
        QPainter painter(&scene);
        painter.drawImage(at, overlay);
        if (outline) {
            painter.setPen(QPen(QColor(255, 128, 0), 2, Qt::DotLine));
            // The pen is 2 wide and centred on its path, so an inset of 1 keeps the line inside
            // the overlay's rectangle.
            painter.drawRect(QRect(at, surface->size()).adjusted(1, 1, -1, -1));
        }
    }
    return scene;
}

void DemoHost::push_sample_data() {
    // The step matches the 250 ms timer, so four pushes advance the session by one second.
    data_time_ += 0.25;
    server_->push_data(test::sample_session_data(data_time_));
}

void DemoHost::start_sample_data() {
    // A second call keeps the running timer, so the data rate does not double.
    if (data_timer_) return;
    data_timer_ = std::make_unique<QTimer>();
    QObject::connect(data_timer_.get(), &QTimer::timeout, [this] { push_sample_data(); });
    data_timer_->start(250);
}

bool drag_panel(OverlayWindow& preview, const QString& panel, QPoint by) {
    const QString script = QStringLiteral(
                               "(() => { const label = document.querySelector('[data-panel=\"%1\"] .panel-label');"
                               " if (!label) return ''; const r = label.getBoundingClientRect();"
                               " return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()")
                               .arg(panel);
    const QJsonArray centre =
        QJsonDocument::fromJson(run_script(preview.browser_page(), script).toString().toUtf8()).array();
    // A missing label makes the script return an empty string, which parses to an empty array and
    // ends here.
    if (centre.size() != 2) return false;
    // The web engine takes mouse input in an inner widget, reached as the focus proxy; events sent
    // to the outer window would not reach the page.
    QWidget* target = preview.focusProxy() != nullptr ? preview.focusProxy() : &preview;
    const QPointF start(centre[0].toDouble(), centre[1].toDouble());
    auto send = [target](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, target->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
        settle(25);
    };
    send(QEvent::MouseMove, start, Qt::NoButton, Qt::NoButton);
    send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    constexpr int steps = 12;
    for (int i = 1; i <= steps; ++i) {
        // Intermediate moves let the page see a drag rather than a jump. For an offset of (-330,
        // 260), step 6 is at (-165, 130) and step 12 at the full offset.
        send(QEvent::MouseMove, start + QPointF(by) * i / steps, Qt::NoButton, Qt::LeftButton);
    }
    // Qt reports the buttons still held after the event, so a release names the left button but
    // lists none as down.
    send(QEvent::MouseButtonRelease, start + QPointF(by), Qt::LeftButton, Qt::NoButton);
    return true;
}

QImage window_image(QWidget& widget) { return widget.grab().toImage(); }

PixelBox physical_geometry(const QWidget& widget) {
    const qreal ratio = widget.devicePixelRatioF();
    const QRect g = widget.geometry();
    return {to_physical(g.x(), ratio), to_physical(g.y(), ratio), to_physical(g.width(), ratio),
            to_physical(g.height(), ratio)};
}

}  // namespace pelmora::demo
