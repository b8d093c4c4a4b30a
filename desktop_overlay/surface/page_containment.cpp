// What the page of a view may do inside the view: no window of its own on the screen, no
// clipboard write of the page's left standing.
#include "desktop_overlay/surface/page_containment.h"

#include <QApplication>
#include <QChildEvent>
#include <QClipboard>
#include <QDialog>
#include <QMimeData>
#include <QPointer>
#include <QWidget>

#include <utility>

namespace pelmora {

PageContainment::PageContainment(QWidget* view) : QObject(view), view_(view) {
    watch(view_);
    for (QWidget* child : view_->findChildren<QWidget*>()) watch(child);
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &PageContainment::clipboard_changed);
}

PageContainment::~PageContainment() { drop_copy(); }

void PageContainment::watch(QObject* object) { object->installEventFilter(this); }

bool PageContainment::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ChildAdded: {
            // The engine parents its pickers and its render widget to the view.
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType()) watch(child);
            break;
        }
        case QEvent::Show: {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget != view_ && widget->isWindow()) refuse_window(widget);
            break;
        }
        case QEvent::FocusIn:
            // A move between the view's own widgets keeps the copy taken when the focus came in.
            if (!holding_) save_clipboard();
            break;
        case QEvent::FocusOut:
            if (holding_ && !focus_inside()) leave();
            break;
        case QEvent::Hide:
            if (watched == view_ && holding_) leave();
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

bool PageContainment::focus_inside() const {
    const QWidget* focused = QApplication::focusWidget();
    return focused && (focused == view_ || view_->isAncestorOf(focused));
}

void PageContainment::save_clipboard() {
    drop_copy();
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* now = clipboard->mimeData();
    if (now && now->hasText()) {
        QString text = now->text();
        if (text.size() <= MAX_KEPT_TEXT) saved_text_ = std::move(text);
    }
    if (clipboard->ownsClipboard()) accepted_ = now;
    holding_ = true;
}

void PageContainment::drop_copy() {
    if (saved_text_) saved_text_->fill(QChar());
    saved_text_.reset();
    accepted_ = nullptr;
    holding_ = false;
}

void PageContainment::leave() {
    // A write whose notice is still on its way is undone before the view lets the clipboard go.
    undo_page_write();
    drop_copy();
}

void PageContainment::clipboard_changed() {
    if (!holding_ || !focus_inside()) return;
    if (!QGuiApplication::clipboard()->ownsClipboard()) {
        // Another program's copy is the user's: it stays, and a later write of the page gives way to it.
        save_clipboard();
        return;
    }
    undo_page_write();
}

void PageContainment::undo_page_write() {
    // Only this program's own content can be the page's, and the notice of a restore may come
    // before or after setMimeData returns: what the clipboard holds decides, not the notice.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->ownsClipboard() || clipboard->mimeData() == accepted_) return;
    if (!saved_text_) {
        clipboard->clear();
        return;
    }
    auto* restored = new QMimeData;
    restored->setText(*saved_text_);
    accepted_ = restored;
    clipboard->setMimeData(restored);  // the clipboard takes it
}

}  // namespace pelmora
