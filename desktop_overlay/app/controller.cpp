#include "desktop_overlay/app/controller.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "desktop_overlay/app/overlay_window.h"
#include "desktop_overlay/app/qt_text.h"
#include "desktop_overlay/app/tray.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/layout.h"
#include "desktop_overlay/windows/win32.h"

namespace pelmora {
namespace {


}  // namespace

Controller::Controller(QApplication& application, SettingsStore store)
    : QObject(&application), app(application), store_(std::move(store)) {
    surface = new_surface();
    panel_ = std::make_unique<ControlPanel>(*this);

    tray = new QSystemTrayIcon(tray_icon(), this);
    menu_owner_ = std::make_unique<QMenu>();
    menu = menu_owner_.get();
    toggle_action = new QAction(QStringLiteral("Show overlay  •  Ctrl+Alt+O"), menu);
    connect(toggle_action, &QAction::triggered, this, &Controller::toggle);
    menu->addAction(toggle_action);
    connect(menu->addAction(QStringLiteral("Settings…")), &QAction::triggered, this, &Controller::settings);
    connect(menu->addAction(QStringLiteral("Reload feed")), &QAction::triggered, this, &Controller::reload);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Quit overlay")), &QAction::triggered, &app, &QApplication::quit);

    tray->setContextMenu(menu);
    tray->setToolTip(QStringLiteral("Pelmora Overlay"));
    connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) settings();
    });
    connect(surface, &OverlayWindow::healthChanged, panel_->message, &QLabel::setText);
    tray->show();

    hotkey_filter = std::make_unique<HotkeyFilter>([this] { toggle(); });
    app.installNativeEventFilter(hotkey_filter.get());
    // Creates the dialog's native window now, while it is still hidden.
    hotkey_handle = static_cast<std::uintptr_t>(panel_->winId());
    hotkey_ok = register_hotkey(hotkey_handle);
    update_action();

    follow_timer = new QTimer(this);
    follow_timer->setInterval(100);
    connect(follow_timer, &QTimer::timeout, this, &Controller::follow);
    follow_timer->start();
    connect(&app, &QApplication::aboutToQuit, this, &Controller::cleanup);

    std::optional<QString> error;
    try {
        if (auto loaded = store_.load()) use_settings(*loaded);
    } catch (const InvalidValueError& failure) {
        error = QString::fromUtf8(failure.what());
    }
    if (!hotkey_ok) error = qt_text(HOTKEY_TAKEN_MESSAGE);
    if (!current_ || error) {
        settings();
        if (error) panel_->message->setText(*error);
    }
}

Controller::~Controller() {
    cleanup();
    delete surface;  // disposed by cleanup; a deferred deletion may not run any more
    surface = nullptr;
}

OverlayWindow* Controller::new_surface() {
    auto* fresh = new OverlayWindow(FeedPolicy(), /*preview=*/false);
    // QCoreApplication::exec runs the deletion that cleanup schedules on its way out, before
    // the controller is destroyed: the destructor must not delete that surface a second time.
    connect(fresh, &QObject::destroyed, this, [this, fresh] {
        if (surface == fresh) surface = nullptr;
    });
    return fresh;
}

void Controller::use_settings(const Settings& settings) {
    current_ = settings;
    enabled = true;
    surface->load_feed(settings.url(), settings.panels());
    update_action();
}

void Controller::update_action() {
    QString text = enabled ? QStringLiteral("Hide overlay") : QStringLiteral("Show overlay");
    if (hotkey_ok) text += QStringLiteral("  •  Ctrl+Alt+O");
    toggle_action->setText(text);
}

void Controller::settings() {
    panel_->refresh();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void Controller::edit_layout() {
    if (!current_) {
        panel_->message->setText(qt_text(EDIT_NEEDS_SETTINGS_MESSAGE));
        return;
    }
    if (editor != nullptr && !editor->closed) {
        editor->raise();
        return;
    }
    if (editor != nullptr) editor->deleteLater();
    editor = new LayoutEditor(*this);
    editor->show();
}

void Controller::toggle() {
    if (!current_) {
        settings();
        return;
    }
    enabled = !enabled;
    if (!enabled) surface->hide();
    update_action();
}

void Controller::reload() {
    if (current_) surface->load_feed(current_->url(), current_->panels());
}

void Controller::forget() {
    try {
        store_.forget();
    } catch (const SystemError&) {
        panel_->message->setText(qt_text(FORGET_FAILED_MESSAGE));
        return;
    }
    current_.reset();
    enabled = false;
    surface->dispose();
    surface->deleteLater();
    surface = new_surface();
    connect(surface, &OverlayWindow::healthChanged, panel_->message, &QLabel::setText);
    panel_->link->clear();
    panel_->message->setText(qt_text(FORGOTTEN_MESSAGE));
    update_action();
}

void Controller::follow() {
    if (!enabled || !current_ || !surface->healthy()) {
        surface->hide();
        return;
    }
    try {
        const std::optional<Target> target = foreground_iracing();
        if (!target) {
            surface->hide();
            return;
        }
        const Rect& client = target->rect;
        const PixelBox box =
            overlay_bounds({client.x(), client.y(), client.width(), client.height()}, current_->layout());
        // A client area of a pixel or two rounds to an empty overlay: nothing to show.
        if (box.width <= 0 || box.height <= 0) {
            surface->hide();
            return;
        }
        const Rect placement(box.x, box.y, box.width, box.height);
        const auto handle = static_cast<std::uintptr_t>(surface->winId());
        place_overlay(handle, placement);
        if (!surface->isVisible()) {
            surface->show();
            place_overlay(handle, placement);
        }
    } catch (...) {
        // Whatever fails (Win32, or an overlay beyond the 32-bit coordinates of a large
        // desktop), nothing may escape into the event loop; the next tick tries again.
        surface->fail(qt_text(FOLLOW_FAILED_MESSAGE));
    }
}

void Controller::cleanup() {
    if (cleaned_up_) return;
    cleaned_up_ = true;
    follow_timer->stop();
    if (editor != nullptr) editor->reject();
    if (hotkey_ok) {
        try {
            unregister_hotkey(hotkey_handle);
        } catch (const SystemError&) {}
    }
    app.removeNativeEventFilter(hotkey_filter.get());
    surface->dispose();
    surface->deleteLater();
    tray->hide();
}

}  // namespace pelmora
