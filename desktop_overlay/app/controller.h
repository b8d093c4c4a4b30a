#pragma once

// The controller: tray, hotkey, settings dialog, live surface and its follow loop over the
// simulator, and the layout editor while one is open.

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop_overlay/app/desktop.h"
#include "desktop_overlay/app/layout_editor.h"
#include "desktop_overlay/settings/settings.h"

class QAction;
class QApplication;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace pelmora {

class HotkeyFilter;
class OverlayWindow;

inline constexpr std::string_view HOTKEY_TAKEN_MESSAGE =
    "Ctrl+Alt+O is in use by another app. Use the tray menu to hide or quit.";
inline constexpr std::string_view EDIT_NEEDS_SETTINGS_MESSAGE =
    "Save your private link first, then edit the panel layout.";
inline constexpr std::string_view FORGET_FAILED_MESSAGE =
    "Could not remove the saved link. Check Windows profile access.";
inline constexpr std::string_view FORGOTTEN_MESSAGE =
    "Private link removed from this PC. Existing OBS links are unchanged.";
inline constexpr std::string_view FOLLOW_FAILED_MESSAGE = "Cannot follow iRacing. Overlay hidden; check windowed mode.";

// The tray-resident coordinator: tray icon and menu, the hotkey, the settings dialog, the
// live surface and its follow loop over the simulator on `desktop`, and the layout editor while
// one exists. The store's policy is the one its dialogs and surfaces judge links and requests by.
class Controller : public QObject, public EditorHost {
    Q_OBJECT

public:
    // On the desktop of the system the program was built for.
    Controller(QApplication& app, SettingsStore store);
    Controller(QApplication& app, SettingsStore store, std::unique_ptr<Desktop> desktop);
    ~Controller() override;

    void use_settings(const Settings& settings) override;
    void update_action();
    void settings();
    void edit_layout() override;
    void toggle();
    void reload();
    void forget() override;
    void follow();
    void cleanup();

    const std::optional<Settings>& current() const override { return current_; }
    const SettingsStore* store() const override { return &store_; }
    ControlPanel& panel() override { return *panel_; }
    const FeedPolicy& policy() const { return store_.policy(); }

    QApplication& app() const { return app_; }
    LayoutEditor* editor() const { return editor_; }
    bool enabled() const { return enabled_; }
    OverlayWindow* surface() const { return surface_; }
    QSystemTrayIcon* tray() const { return tray_; }
    QMenu* menu() const { return menu_; }
    QAction* toggle_action() const { return toggle_action_; }
    HotkeyFilter* hotkey_filter() const { return hotkey_filter_.get(); }
    std::uintptr_t hotkey_handle() const { return hotkey_handle_; }
    bool hotkey_ok() const { return hotkey_ok_; }
    QTimer* follow_timer() const { return follow_timer_; }
    Desktop& desktop() const { return *desktop_; }

private:
    // A fresh live surface whose status messages go to the dialog's message line.
    void attach_surface();
    // Disposes of the live surface and schedules its deletion.
    void release_surface();
    // A status message of the surface, for the dialog's message line.
    void show_status(const QString& message);

    QApplication& app_;
    std::unique_ptr<Desktop> desktop_;
    std::optional<QString> unavailable_;  // why the desktop cannot show the overlay now
    LayoutEditor* editor_ = nullptr;
    bool enabled_ = false;
    OverlayWindow* surface_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* toggle_action_ = nullptr;
    std::unique_ptr<HotkeyFilter> hotkey_filter_;
    std::uintptr_t hotkey_handle_ = 0;
    bool hotkey_ok_ = false;
    QTimer* follow_timer_ = nullptr;
    SettingsStore store_;
    std::optional<Settings> current_;
    std::unique_ptr<ControlPanel> panel_;
    std::unique_ptr<QMenu> menu_owner_;
    bool cleaned_up_ = false;
};

}  // namespace pelmora
