#include "demo/desktop.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <stdexcept>

#include "demo/simulator_window.h"

namespace pelmora::demo {
namespace {

constexpr LongPtr WS_EX_NOACTIVATE = 0x8000000;

std::int32_t physical(qreal logical, qreal ratio) { return static_cast<std::int32_t>(std::lround(logical * ratio)); }

int logical(std::int32_t value, qreal ratio) { return static_cast<int>(std::lround(value / ratio)); }

}  // namespace

QWidget* top_level_widget(std::uintptr_t handle) {
    // Qt reports 0 for a widget that has no native window yet, so a search for 0 could match one
    // of those.
    if (handle == 0) return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (static_cast<std::uintptr_t>(widget->internalWinId()) == handle) return widget;
    }
    return nullptr;
}

StandInDesktop::StandInDesktop(SimulatorWindow& simulator) : simulator_(simulator) {
    // The host's own dialogs and surfaces are real windows the stand-in has never been told of.
    standin_.adopt_unknown_windows(true);
    standin_.add_process(SIMULATOR_PROCESS, {SIMULATOR_IMAGE});
    simulator_handle_ = static_cast<std::uintptr_t>(simulator_.winId());
    standin::Window window;
    window.class_name = u"SimWinClass";
    window.process_id = SIMULATOR_PROCESS;
    // sync() looks the window up by this handle, so it is registered before the first sync below.
    standin_.add_window(simulator_handle_, window);
    standin_.on_window_position([this](const standin::WindowPosition& position) { move_window(position); });

    simulator_.installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { sync(); });
    sync();
}

StandInDesktop::~StandInDesktop() {
    simulator_.removeEventFilter(this);
    // The callback captures this, so it is cleared before the object goes.
    standin_.on_window_position(nullptr);
}

bool StandInDesktop::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &simulator_) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
            case QEvent::WindowActivate:
            case QEvent::WindowDeactivate:
                sync();
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void StandInDesktop::sync() {
    standin::Window& window = standin_.window(simulator_handle_);
    const qreal ratio = simulator_.devicePixelRatioF();
    const QPoint origin = simulator_.mapToGlobal(QPoint(0, 0));
    window.screen_origin = {physical(origin.x(), ratio), physical(origin.y(), ratio)};
    // At ratio 1.5 a 1280x720 window becomes a 1920x1080 client area; its place on the screen is
    // held apart, in screen_origin.
    window.client = {0, 0, physical(simulator_.width(), ratio), physical(simulator_.height(), ratio)};
    window.visible = simulator_.isVisible();
    window.minimised = simulator_.isMinimized();

    // The foreground window is the active one, except that a window styled never to
    // activate cannot take the foreground from another, as on Windows.
    const QWindow* focus = QGuiApplication::focusWindow();
    if (focus == nullptr) {
        standin_.set_foreground(0);
        return;
    }
    const auto handle = static_cast<std::uintptr_t>(focus->winId());
    // Returning here keeps the earlier foreground, so focus on a no-activate surface does not take
    // it from the simulator.
    if (handle != simulator_handle_ && never_activates(handle)) return;
    standin_.set_foreground(handle);
}

bool StandInDesktop::never_activates(std::uintptr_t handle) {
    try {
        return (standin_.window(handle).ex_style & WS_EX_NOACTIVATE) != 0;
    } catch (const std::out_of_range&) {
        return false;  // a window the boundary has never styled
    }
}

void StandInDesktop::move_window(const standin::WindowPosition& position) {
    QWidget* widget = top_level_widget(position.window);
    if (widget == nullptr || widget == &simulator_) return;
    const qreal ratio = widget->devicePixelRatioF();
    widget->setGeometry(logical(position.x, ratio), logical(position.y, ratio), logical(position.width, ratio),
                        logical(position.height, ratio));
}

}  // namespace pelmora::demo
