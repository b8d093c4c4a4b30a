#pragma once

#include <QObject>

#include <memory>

class QMimeData;
class QWidget;

namespace pelmora {

// Keeps what the page of a browser view does inside the view. Every window the engine opens
// for the page (colour dialog, date and select pickers) is closed before it reaches the
// screen, and a clipboard write made while the view has the focus, which only the page can
// make, is undone. The file chooser is refused by the page itself.
class PageContainment : public QObject {
public:
    explicit PageContainment(QWidget* view);
    ~PageContainment() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QObject* object);
    void refuse_window(QWidget* window);
    bool focus_inside() const;
    void save_clipboard();
    void clipboard_changed();

    QWidget* view_;
    std::unique_ptr<QMimeData> saved_;
    bool restoring_ = false;
};

}  // namespace pelmora
