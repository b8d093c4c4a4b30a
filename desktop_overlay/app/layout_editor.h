#pragma once

// The layout editor: the feed's panels arranged in the sample preview and locked in.

#include <QDialog>
#include <QSize>

#include "desktop_overlay/app/control_panel.h"

class QLabel;
class QPushButton;

namespace pelmora {

class OverlayWindow;

// What the layout editor needs of its controller: the settings in use, the store, adopting
// new settings, and the settings dialog it belongs to.
class EditorHost : public PanelController {
public:
    virtual ControlPanel& panel() = 0;
};

inline constexpr std::string_view LAYOUT_SAVE_ERROR = "Could not save the layout. Your previous layout is unchanged.";
inline constexpr std::string_view LAYOUT_EDIT_HINT = "Changes stay in this preview until you choose Save & lock.";
inline constexpr std::string_view RESET_SCRIPT = "window.PelmoraOverlayLayout.reset()";
inline constexpr std::string_view READ_LAYOUT_SCRIPT =
    "JSON.stringify(window.PelmoraOverlayLayout && window.PelmoraOverlayLayout.getLayout())";

// 1100 × 780, but at most 0.9 of the available area, fractions dropped.
QSize layout_editor_size(const QSize& available);

// The modal dialog in which the feed's panels are arranged in the sample preview and saved.
class LayoutEditor : public QDialog {
    Q_OBJECT

public:
    // The preview surface judges its page by the given policy.
    LayoutEditor(EditorHost& controller, FeedPolicy policy);

    void ready(bool available);
    void reset_layout();
    void save_layout();
    void dispose(int result);

    // Handles the page's answer to the read-back script.
    void layout_read(const QVariant& answer);

    EditorHost& controller() const { return controller_; }
    bool closed() const { return closed_; }
    OverlayWindow* view() const { return view_; }
    QLabel* message() const { return message_; }
    QPushButton* reset_button() const { return reset_button_; }
    QPushButton* save_button() const { return save_button_; }

private:
    EditorHost& controller_;
    bool closed_ = false;
    OverlayWindow* view_;
    QLabel* message_;
    QPushButton* reset_button_;
    QPushButton* save_button_;
};

}  // namespace pelmora
