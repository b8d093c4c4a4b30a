#pragma once

// The settings dialog: the private link, the placement and the message line.

#include <QDialog>

#include <optional>

#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/settings/settings.h"

class QLabel;
class QLineEdit;
class QSpinBox;

namespace pelmora {

// What the settings dialog needs of the object it works for. Building, refreshing and
// showing the dialog use only current, forget and edit_layout; store and use_settings are
// needed only to save, so a stand-in without them (the self-test's) can still show it.
class PanelController {
public:
    virtual ~PanelController() = default;
    virtual const std::optional<Settings>& current() const = 0;
    virtual void forget() = 0;
    virtual void edit_layout() = 0;
    virtual const SettingsStore* store() const { return nullptr; }
    virtual void use_settings(const Settings& settings) { (void)settings; }
};

// The settings dialog: the private link (never shown in clear), the overlay's placement and
// the message line. A pasted link is normalised by the given policy.
class ControlPanel : public QDialog {
    Q_OBJECT

public:
    ControlPanel(PanelController& controller, FeedPolicy policy);

    // The placement in use into the spin boxes, and an empty link field.
    void refresh();
    void save();

    PanelController& controller() const { return controller_; }
    const FeedPolicy& policy() const { return policy_; }
    QLabel* version_label() const { return version_label_; }
    QLineEdit* link() const { return link_; }
    QSpinBox* size_box() const { return size_box_; }  // `size` would hide QWidget::size
    QSpinBox* horizontal() const { return horizontal_; }
    QSpinBox* vertical() const { return vertical_; }
    QLabel* message() const { return message_; }

private:
    PanelController& controller_;
    FeedPolicy policy_;
    QLabel* version_label_;
    QLineEdit* link_;
    QSpinBox* size_box_;
    QSpinBox* horizontal_;
    QSpinBox* vertical_;
    QLabel* message_;
};

inline constexpr std::string_view SAVE_ERROR =
    "Could not save. Check the private link and your Windows profile access.";

}  // namespace pelmora
