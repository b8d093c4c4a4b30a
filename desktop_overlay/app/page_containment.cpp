/*
 * Filters the events of a browser view and the widgets below it, and listens to the clipboard. A
 * top-level window that shows is kept off the screen at once and dismissed from the event loop
 * afterwards. When focus enters the view the clipboard is copied; a later change made while focus
 * is still inside is overwritten with that copy. The copy therefore has to be taken before the
 * page can write, which is why it hangs on the focus event.
 */
#include "desktop_overlay/app/page_containment.h"

#include <QApplication>
#include <QChildEvent>
#include <QClipboard>
#include <QDialog>
#include <QMimeData>
#include <QPointer>
#include <QWidget>

namespace pelmora {

// Being a child of the view, the object ends with it. Widgets that exist already are watched here;
// later ones are picked up through ChildAdded.
PageContainment::PageContainment(QWidget* view) : QObject(view), view_(view) {
    watch(view_);
    for (QWidget* child : view_->findChildren<QWidget*>()) watch(child);
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &PageContainment::clipboard_changed);
}

PageContainment::~PageContainment() = default;

void PageContainment::watch(QObject* object) { object->installEventFilter(this); }

bool PageContainment::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ChildAdded: {
            // The engine parents its pickers and its render widget to the view.
            QObject* child = static_cast<QChildEvent*>(event)->child();
            // Watching the child too makes its own later children report here, at whatever depth.
            if (child->isWidgetType()) watch(child);
            break;
        }
        case QEvent::Show: {
            // watch() is given widgets only, so the cast holds. Embedded widgets, such as the
            // render widget, are not windows and show normally.
            auto* widget = static_cast<QWidget*>(watched);
            if (widget != view_ && widget->isWindow()) refuse_window(widget);
            break;
        }
        case QEvent::FocusIn:
            save_clipboard();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void PageContainment::refuse_window(QWidget* window) {
    // Marked while it is being shown, it is never mapped and blocks no other window; closed
    // once the show is over, it tells the engine that the chooser was cancelled.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->setWindowModality(Qt::NonModal);
    // Queued because the window is still inside its show call; the guarded pointer covers a window
    // deleted before the call runs.
    QMetaObject::invokeMethod(
        window,
        [window = QPointer<QWidget>(window)] {
            if (!window) return;
            if (auto* dialog = qobject_cast<QDialog*>(window.data())) {
                dialog->reject();
            } else {
                window->close();
            }
        },
        Qt::QueuedConnection);
}

// No focused widget counts as outside, so a change made while the program has no focus is left
// alone.
bool PageContainment::focus_inside() const {
    const QWidget* focused = QApplication::focusWidget();
    return focused && (focused == view_ || view_->isAncestorOf(focused));
}

// Copied format by format, since the clipboard owns its data and may replace it. An empty
// clipboard gives a copy without formats, unlike a null saved_, which means none was taken yet.
void PageContainment::save_clipboard() {
    auto copy = std::make_unique<QMimeData>();
    if (const QMimeData* now = QGuiApplication::clipboard()->mimeData()) {
        for (const QString& format : now->formats()) copy->setData(format, now->data(format));
    }
    saved_ = std::move(copy);
}

void PageContainment::clipboard_changed() {
    // A change signalled while the old content is being put back is ignored, or the restore would
    // set off another.
    if (restoring_ || !saved_ || !focus_inside()) return;
    restoring_ = true;
    auto restored = std::make_unique<QMimeData>();
    // A fresh copy is handed over and saved_ is kept, so a second write is undone as well.
    for (const QString& format : saved_->formats()) restored->setData(format, saved_->data(format));
    if (restored->formats().isEmpty()) {
        QGuiApplication::clipboard()->clear();
    } else {
        QGuiApplication::clipboard()->setMimeData(restored.release());  // the clipboard takes it
    }
    restoring_ = false;
}

}  // namespace pelmora
