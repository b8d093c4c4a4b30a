// The controller: tray, hotkey, settings dialog, live surface and its follow loop over the
// simulator, and the layout editor while one is open.
#include "desktop_overlay/app/controller.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "desktop_overlay/app/native.h"
#include "desktop_overlay/app/tray.h"
#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/layout.h"
#include "desktop_overlay/surface/overlay_window.h"

namespace pelmora {

Controller::Controller(QApplication& application, SettingsStore store)
    : Controller(application, std::move(store), native::desktop()) {}

Controller::Controller(QApplication& application, SettingsStore store, std::unique_ptr<Desktop> desktop)
    : QObject(&application), app_(application), desktop_(std::move(desktop)), store_(std::move(store)) {
    panel_ = std::make_unique<ControlPanel>(*this, policy());
    attach_surface();

    tray_ = new QSystemTrayIcon(tray_icon(), this);
    menu_owner_ = std::make_unique<QMenu>();
    menu_ = menu_owner_.get();
    toggle_action_ = new QAction(QStringLiteral("Show overlay  •  Ctrl+Alt+O"), menu_);
    connect(toggle_action_, &QAction::triggered, this, &Controller::toggle);
    menu_->addAction(toggle_action_);
    connect(menu_->addAction(QStringLiteral("Settings…")), &QAction::triggered, this, &Controller::settings);
    connect(menu_->addAction(QStringLiteral("Reload feed")), &QAction::triggered, this, &Controller::reload);
    menu_->addSeparator();
    connect(menu_->addAction(QStringLiteral("Quit overlay")), &QAction::triggered, &app_, &QApplication::quit);

    tray_->setContextMenu(menu_);
    tray_->setToolTip(QStringLiteral("Pelmora Overlay"));
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) settings();
    });
    tray_->show();

    hotkey_filter_ = std::make_unique<HotkeyFilter>(
        [this] { toggle(); },
        [desktop = desktop_.get()](const QByteArray& type, void* message, qintptr* result) {
            return desktop->is_hotkey(type, message, result);
        });
    app_.installNativeEventFilter(hotkey_filter_.get());
    // Creates the dialog's native window now, while it is still hidden.
    hotkey_handle_ = static_cast<std::uintptr_t>(panel_->winId());
    hotkey_ok_ = desktop_->register_hotkey(hotkey_handle_);
    update_action();

    follow_timer_ = new QTimer(this);
    follow_timer_->setInterval(100);
    connect(follow_timer_, &QTimer::timeout, this, &Controller::follow);
    follow_timer_->start();
    connect(&app_, &QApplication::aboutToQuit, this, &Controller::cleanup);

    std::optional<QString> error;
    try {
        if (auto loaded = store_.load()) use_settings(*loaded);
    } catch (const InvalidValueError& failure) {
        error = QString::fromUtf8(failure.what());
    } catch (const UnavailableError& failure) {
        error = QString::fromUtf8(failure.what());
    }
    if (!hotkey_ok_) error = qt_text(HOTKEY_TAKEN_MESSAGE);
    if (!current_ || error) {
        settings();
        if (error) panel_->message()->setText(*error);
    }
}

Controller::~Controller() {
    cleanup();
    delete surface_;  // disposed by cleanup; a deferred deletion may not run any more
    surface_ = nullptr;
}

void Controller::attach_surface() {
    auto* fresh = new OverlayWindow(policy(), /*preview=*/false);
    // WORKAROUND(Qt): QCoreApplication::exec runs the deletion that cleanup schedules on its way out, before
    // the controller is destroyed: the destructor must not delete that surface a second time.
    connect(fresh, &QObject::destroyed, this, [this, fresh] {
        if (surface_ == fresh) surface_ = nullptr;
    });
    connect(fresh, &OverlayWindow::healthChanged, this, &Controller::show_status);
    surface_ = fresh;
}

void Controller::show_status(const QString& message) {
    // While the desktop cannot show the overlay at all, that is what the user must hear of.
    panel_->message()->setText(unavailable_ ? *unavailable_ : message);
}

void Controller::release_surface() {
    surface_->dispose();
    surface_->deleteLater();
}

void Controller::use_settings(const Settings& settings) {
    current_ = settings;
    enabled_ = true;
    surface_->load_feed(settings.url(), settings.panels());
    update_action();
}

void Controller::update_action() {
    QString text = enabled_ ? QStringLiteral("Hide overlay") : QStringLiteral("Show overlay");
    if (hotkey_ok_) text += QStringLiteral("  •  Ctrl+Alt+O");
    toggle_action_->setText(text);
}

void Controller::settings() {
    panel_->refresh();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void Controller::edit_layout() {
    if (!current_) {
        panel_->message()->setText(qt_text(EDIT_NEEDS_SETTINGS_MESSAGE));
        return;
    }
    if (editor_ != nullptr && !editor_->closed()) {
        editor_->raise();
        return;
    }
    if (editor_ != nullptr) editor_->deleteLater();
    editor_ = new LayoutEditor(*this, policy());
    editor_->show();
}

void Controller::toggle() {
    if (!current_) {
        settings();
        return;
    }
    enabled_ = !enabled_;
    if (!enabled_) surface_->hide();
    update_action();
}

void Controller::reload() {
    if (current_) surface_->load_feed(current_->url(), current_->panels());
}

void Controller::forget() {
    try {
        store_.forget();
    } catch (const SystemError&) {
        panel_->message()->setText(qt_text(FORGET_FAILED_MESSAGE));
        return;
    }
    current_.reset();
    enabled_ = false;
    release_surface();
    attach_surface();
    panel_->link()->clear();
    panel_->message()->setText(qt_text(FORGOTTEN_MESSAGE));
    update_action();
}

void Controller::follow() {
    // What the desktop cannot do is said whether or not the overlay would be shown now.
    const std::optional<QString> unavailable = desktop_->overlay_unavailable();
    if (unavailable != unavailable_) {
        unavailable_ = unavailable;
        show_status(unavailable_ ? *unavailable_ : surface_->last_state());
    }
    if (unavailable_ || !enabled_ || !current_ || !surface_->healthy()) {
        surface_->hide();
        return;
    }
    try {
        const std::optional<Target> target = desktop_->foreground_simulator();
        if (!target) {
            surface_->hide();
            return;
        }
        const Rect& client = target->rect;
        const PixelBox box =
            overlay_bounds({client.x(), client.y(), client.width(), client.height()}, current_->layout());
        // A client area of a pixel or two rounds to an empty overlay: nothing to show.
        if (box.width <= 0 || box.height <= 0) {
            surface_->hide();
            return;
        }
        const Rect placement(box.x, box.y, box.width, box.height);
        const auto handle = static_cast<std::uintptr_t>(surface_->winId());
        desktop_->place_overlay(handle, placement);
        if (!surface_->isVisible()) {
            surface_->show();
            desktop_->place_overlay(handle, placement);
        }
    } catch (...) {
        // Whatever fails (the desktop, or an overlay beyond the 32-bit coordinates of a large
        // desktop), nothing may escape into the event loop; the next tick tries again.
        surface_->fail(qt_text(FOLLOW_FAILED_MESSAGE));
    }
}

void Controller::cleanup() {
    if (cleaned_up_) return;
    cleaned_up_ = true;
    follow_timer_->stop();
    if (editor_ != nullptr) editor_->reject();
    if (hotkey_ok_) {
        try {
            desktop_->unregister_hotkey(hotkey_handle_);
        } catch (const SystemError&) {}
    }
    app_.removeNativeEventFilter(hotkey_filter_.get());
    release_surface();
    tray_->hide();
}

}  // namespace pelmora
