#pragma once

// What the page of a view may do inside the view: no window of its own on the screen, no
// clipboard write of the page's left standing.

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QMimeData;
class QWidget;

namespace pelmora {

// Keeps what the page of a browser view does inside the view. Every window the engine opens
// for the page (colour dialog, date and select pickers) is closed before it reaches the
// screen, and a clipboard write of this program made while the view has the focus, which only
// the page can make, is undone. The file chooser is refused by the page itself.
class PageContainment : public QObject {
public:
    // The most text kept to undo a page's write with; a longer clipboard is cleared instead.
    static constexpr qsizetype MAX_KEPT_TEXT = 64 * 1024;

    explicit PageContainment(QWidget* view);
    ~PageContainment() override;

    // Whether a copy of the clipboard is held: only while the view has the focus.
    bool holds_copy() const { return holding_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QObject* object);
    void refuse_window(QWidget* window);
    bool focus_inside() const;
    void save_clipboard();
    void drop_copy();
    void leave();
    void clipboard_changed();
    void undo_page_write();

    QWidget* view_;
    bool holding_ = false;
    // What undoes a page's write: the clipboard's text, or nothing (clear) when it held no
    // text or too much of it.
    std::optional<QString> saved_text_;
    // The clipboard content this program owns that is not the page's: the one it held when
    // the view took the focus, or the last restore.
    QPointer<const QMimeData> accepted_;
};

}  // namespace pelmora
